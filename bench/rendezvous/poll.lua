-- wrk script: prints "RESULT <requests per second> <p99 latency in ms>"
-- after the run, for bench/rendezvous/run.sh. Non-2xx answers are counted
-- as errors by wrk itself and reported on stderr.
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local bad = summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
  if bad > 0 then io.stderr:write(string.format("errors: %d\n", bad)) end
  io.write(string.format("RESULT %.1f %.3f\n", summary.requests / secs, latency:percentile(99) / 1000))
end
