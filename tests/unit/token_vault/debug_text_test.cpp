// How a migration outcome is written in its log line.
#include <gtest/gtest.h>

#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

// Outcomes whose text is empty are written as their bare name; the one carrying a reason adds that
// reason quoted in parentheses.
TEST(TokenVaultDebugText, OutcomesAreWrittenByName) {
  EXPECT_EQ(debug_text({LegacyMigrationKind::Migrated, ""}), "Migrated");
  EXPECT_EQ(debug_text({LegacyMigrationKind::Stripped, ""}), "Stripped");
  EXPECT_EQ(debug_text({LegacyMigrationKind::MigratedToMemoryOnly, "OS keychain unavailable: no bus"}),
            "MigratedToMemoryOnly(\"OS keychain unavailable: no bus\")");
}

TEST(TokenVaultDebugText, QuotedTextEscapesQuotesBackslashesAndInvisibleCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text: ok", R"("plain text: ok")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable non-ASCII stays as it is
      {"zw\xe2\x80\x8bsp", R"("zw\u{200b}sp")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    // The expected text labels any failure, so the failing case can be told apart.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quoted_literal(c.in), c.out);
  }
}

}  // namespace
}  // namespace brenzo::token_vault
