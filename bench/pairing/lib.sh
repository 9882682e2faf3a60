# Shared by the pairing benchmarks (sourced): brings the lab "$lab" up
# with the given lab.sh options, sets common (the wux environment of both
# homes), nsa and nsb, and makes both sides' identities under "$work".
# Needs root, labsh, lab, work, root and build set by the caller.
pairing_lab_up() {
  bash "$labsh" up "$lab" "$@"
  common=(WUX_RENDEZVOUS=http://203.0.113.5:8080 WUX_ALLOW_HTTP=1 WUX_STUN_SERVERS=203.0.113.3:3478,203.0.113.4:3478)
  nsa=$(bash "$labsh" ns "$lab" a)
  nsb=$(bash "$labsh" ns "$lab" b)
  env "${common[@]}" WUX_HOME="$work/a" ip netns exec "$nsa" "$root/$build/wux" init provider >/dev/null
  env "${common[@]}" WUX_HOME="$work/b" ip netns exec "$nsb" "$root/$build/wux" init client >/dev/null
}

# Stamps each line of a program's output with the wall-clock time it came.
# A shell function, not a new interpreter: it is reading before the program
# starts, so a loaded machine cannot delay the first lines.
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}
