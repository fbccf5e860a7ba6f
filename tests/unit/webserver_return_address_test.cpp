// The session number of the addresses formpost sends the browser to after a
// post: the page's own arguments, then "?" and the session once more.
#include <gtest/gtest.h>

#include "boa_request.h"

TEST(WebserverReturnAddress, SessionOfFormpostAddresses) {
  struct {
    const char *query;
    int session;
  } cases[] = {
      {"4000", 4000},
      {"4000?4000", 4000},                // a page without arguments
      {"4000&[null]&1&5?4000", 4000},     // a page with arguments
      {"4000&0?4000", 4000},
      {"?4000", 0},
      {"x4000?4000", 0},
      {"", 0},
      {"0?4000", 0},
  };
  for (auto &c : cases) EXPECT_EQ(c.session, boa_query_session(c.query)) << c.query;
}
