// A Beast body type for requests: kept up to a limit; past it the bytes are
// counted and dropped (the service answers 413), and past kDiscardFactor
// times the limit reading fails, so an endless upload is cut off.
#pragma once

// Asio and Beast settings first.
#include "server/asio.hpp"

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

namespace wux::server {

struct CappedBody {
  static constexpr size_t kDiscardFactor = 4;

  struct value_type {
    std::string data;
    size_t max = 0;
    size_t seen = 0;
    bool tooLarge = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      const size_t n = boost::beast::buffer_bytes(buffers);
      v_.seen += n;
      if (v_.seen > v_.max * kDiscardFactor) {
        ec = boost::beast::http::error::body_limit;
        return 0;
      }
      if (!v_.tooLarge && v_.data.size() + n > v_.max) {
        v_.tooLarge = true;
        std::string().swap(v_.data);
      }
      if (!v_.tooLarge) {
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
          v_.data.append(static_cast<const char*>(b.data()), b.size());
        }
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

}  // namespace wux::server
