// Number and duration option values: what is read, and what is refused
// with a clear error rather than read as something else.
#include <gtest/gtest.h>

#include <optional>

#include "server/options.hpp"

namespace wux::server {
namespace {

using namespace std::chrono_literals;

TEST(Options, DurationsAndNumbers) {
  struct Case {
    const char* text;
    std::optional<Duration> want;  // nullopt: refused
  };
  const Case durations[] = {
      {"2", 2s},     {"1.5s", 1500ms}, {"250ms", 250ms}, {".5m", 30s}, {"2.h", 2h},
      {"", {}},      {"s", {}},        {".", {}},        {"1..5s", {}}, {"-1s", {}}, {"+1s", {}},
      {" 1s", {}},   {"1s ", {}},      {"0x10", {}},     {"inf", {}},  {"nan", {}}, {"1e3", {}},
      {"1,5s", {}},  {"9999999h", {}}, {"2d", {}},
  };
  for (const Case& c : durations) {
    auto d = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().text();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*d),
                std::chrono::duration_cast<std::chrono::milliseconds>(*c.want))
          << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }

  struct Rate {
    const char* text;
    std::optional<double> want;
  };
  const Rate rates[] = {
      {"0", 0},     {"2.5", 2.5}, {"1e2", 100}, {"1E-1", 0.1}, {".25", 0.25},
      {"-1", {}},   {"+1", {}},   {"0x1p3", {}}, {"inf", {}},  {"nan", {}},  {"1e999", {}},
      {"1e", {}},   {" 1", {}},   {"1 ", {}},    {"", {}},     {"1.2.3", {}},
  };
  for (const Rate& c : rates) {
    auto o = ParseOptions({"--rate", c.text});
    if (c.want) {
      ASSERT_TRUE(o) << c.text << ": " << o.error().text();
      EXPECT_DOUBLE_EQ(o->limits.rate, *c.want) << c.text;
    } else {
      ASSERT_FALSE(o) << c.text;
      EXPECT_NE(o.error().text().find("--rate"), std::string::npos) << o.error().text();
    }
  }

  // The in-memory store's budget is given in MiB; 0 lifts it.
  struct Budget {
    const char* text;
    std::optional<size_t> want;
  };
  const Budget budgets[] = {{"64", size_t{64} << 20}, {"0", 0}, {"4096", size_t{4096} << 20},
                            {"-1", {}},               {"1.5", {}}, {"64M", {}}};
  for (const Budget& c : budgets) {
    auto o = ParseOptions({"--max-store-mb", c.text});
    if (c.want) {
      ASSERT_TRUE(o) << c.text << ": " << o.error().text();
      EXPECT_EQ(o->limits.store.maxBytes, *c.want) << c.text;
    } else {
      ASSERT_FALSE(o) << c.text;
      EXPECT_NE(o.error().text().find("--max-store-mb"), std::string::npos) << o.error().text();
    }
  }
}

}  // namespace
}  // namespace wux::server
