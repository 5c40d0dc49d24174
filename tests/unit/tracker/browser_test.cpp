// The browser-title rules: which application is a browser, how its title is cleaned,
// and which address or site is found in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tracker/browser.hpp"
#include "tracker/tracker.hpp"

using namespace brenzo::tracker;

namespace {

struct Case {
  const char* input;
  const char* expected;
};

}  // namespace

TEST(IsBrowser, NamesContainingABrowserEntryAnywhere) {
  const std::map<std::string, bool> cases = {
      {"firefox", true},
      {"Firefox", true},
      {"firefox-esr", true},
      {"google-chrome", true},
      {"Google-chrome-beta", true},
      {"msedge", true},
      {"Brave-browser", true},
      {"opera", true},
      {"vivaldi-stable", true},
      {"Safari", true},
      {"Mozilla Firefox", true},
      {"chromium", false},  // does not contain "chrome"
      {"Chromium-browser", false},
      {"microsoft-edge", false},  // neither "msedge" nor "microsoft edge"
      {"org.gnome.Nautilus", false},
      {"navigator", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_browser(name), expected) << name;
}

TEST(CleanBrowserTitle, RemovesWhatTheBrowserAdds) {
  const Case cases[] = {
      {"GitHub - Mozilla Firefox", "GitHub"},
      {"Docs - GOOGLE CHROME", "Docs"},                               // ASCII case ignored
      {"GitHub\u200B - Mozilla Firefox", "GitHub"},                   // invisible character before the suffix
      {"Git\u200Dhub\uFEFF page\u200C", "Github page"},               // all four removed wherever they stand
      {"Page - Firefox Beta", "Page - Firefox Beta"},                 // the tail must equal a name
      {"a - b - Google Chrome", "a - b"},                             // only the last occurrence is cut
      {"Page - Notes | Brave", "Page - Notes"},                       // " - " tail is no name, " | " tail is
      {"Page \u2014 Vivaldi", "Page"},                                // em dash separator
      {"Page | Safari - Opera", "Page | Safari"},                     // first matching separator ends the step
      {"Page - \u00A0Vivaldi\u2028", "Page"},                         // the tail is trimmed of White_Space
      {"Page\u0085 - Vivaldi", "Page"},                               // so is the head (U+0085 is White_Space)
      {"Page\u180E - Vivaldi", "Page\u180E"},                         // U+180E is not White_Space
      {"Page \u2014 Work - Profile 2 - Google Chrome", "Page"},        // " - " profile first, then " — "
      {"Page - Work \u2014 Profile 2 - Google Chrome", "Page - Work"},  // " - " tail is no profile
      {"Page - Personal", "Page"},
      {"Page - GUEST", "Page"},
      {"Page - Profile", "Page"},
      {"Page - profiles of people", "Page"},  // anything starting with "profile"
      {"Page - Workshop", "Page - Workshop"},
      {"Page | Work", "Page | Work"},  // " | " is not used for profiles
      {"Page - Mozilla Firefox \u2014 Personal", "Page - Mozilla Firefox"},
      {"Inbox and 5 more pages - Google Chrome", "Inbox"},
      {"Inbox AND 2 More Pages", "Inbox"},
      {"Tom and Jerry and 3 more pages", "Tom"},  // the first " and " decides
      {"Tom and Jerry - Google Chrome", "Tom and Jerry"},
      {"Tom and Jerry more pages", "Tom"},
      {"Tomand 3 more pages", "Tomand 3 more pages"},
      {" - Google Chrome", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_browser_title(c.input), c.expected) << c.input;
}

// The cleaned copy only serves the address: the answer keeps the title exactly as the back-end
// read it, also where cleaning changes it.
TEST(CleanBrowserTitle, AnswerKeepsTheTitleTheBackEndRead) {
  const std::string titles[] = {
      "GitHub\u200B - Mozilla Firefox",                // a zero-width character and the browser's name
      "Docs \u00B7 docs.rs - Work - Google Chrome",     // a profile
      "Inbox and 5 more pages - Google Chrome",         // a tab count
      "Page \u2014 Personal",
  };
  for (const auto& title : titles) {
    ASSERT_NE(clean_browser_title(title), title) << "cleaning leaves this title as it is: the case shows nothing";
    const auto w = assemble_active_window({title, "firefox"});
    EXPECT_EQ(w.title, title);
  }
}

TEST(InferBrowserUrl, RulesInOrder) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"", std::nullopt},
      // Rule 1: a web address, trimmed of brackets and punctuation that is not part of it.
      {"Read (https://example.com/a?b=1&c=%20#top), now", "https://example.com/a?b=1&c=%20#top"},
      {"see http://x.org/ and https://y.org", "http://x.org/"},
      {"http://", "http://"},
      {"\u00ABhttps://\u00E9t\u00E9.fr\u00BB", "https://\u00E9t\u00E9.fr"},
      // Capitals are no web address; rule 3 finds the word instead.
      {"HTTPS://EXAMPLE.COM page", "HTTPS://EXAMPLE.COM"},
      // Rule 2: a part between separators, all parts of one separator before the next.
      {"example.com - Home", "example.com"},
      {"Home \u2014 docs.rs", "docs.rs"},
      {"Docs \u00B7 example.org", "example.org"},
      {"Home - Site \u00B7 example.org", "example.org"},
      {"Home - a.io | b.io", "b.io"},  // the " - " part "a.io | b.io" has spaces; then " | " parts
      {"Inbox - someone@mail.example.com", "someone@mail.example.com"},
      {"  example.net  ", "example.net"},  // the single part is the whole title, trimmed
      // Rule 3: a domain-like word.
      {"Welcome to my.site.io!", "my.site.io"},
      {"Read \"wiki/Main_Page.html\" now", "wiki/Main_Page.html"},
      {"Version 1.2 released", std::nullopt},
      // Rule 4: a well-known site.
      {"Pull requests \u00B7 GitHub", "github.com"},
      {"canvas painting tips", "canva.com"},
      {"My notes", std::nullopt},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(infer_browser_url(title), expected) << title;
}

TEST(InferBrowserUrl, EmptyCleanedTitleSkipsTheSiteLookup) {
  // The whole title is the browser's name, so nothing is left to look at.
  EXPECT_EQ(infer_browser_url(clean_browser_title(" - Google Chrome")), std::nullopt);
}

TEST(LooksLikeDomain, Table) {
  const std::map<std::string, bool> cases = {
      {"", false},
      {"example.com", true},
      {".io", true},                   // nothing before the dot is needed
      {"a..com", true},                // nor examined
      {"example.", false},             // empty last label
      {"example.c", false},            // 1 byte
      {"example.abcdefghij", true},    // 10 bytes
      {"example.abcdefghijk", false},  // 11 bytes
      {"x.\u00E9\u00E9\u00E9\u00E9\u00E9", true},         // 5 two-byte letters: 10 bytes
      {"x.\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", false},  // 12 bytes
      {"example.com/file.html", true},  // the last dot is in the path: "html"
      {"example.com/a/b", true},        // "com", cut before the first "/"
      {"example.com/", true},
      {"example.c/x", false},
      {"exa mple.com", false},   // a space
      {"a\tb.com", true},        // a tab is no space here
      {"example.c-m", false},
      {"example.c_m", false},
      {"example.co1", true},
      {"x.\u0663\u0663", true},        // Arabic-Indic digits (Nd)
      {"x.\u00BD\u00BD", true},        // vulgar fractions (No)
      {"x.\u2167", true},              // Roman numeral (Nl), 3 bytes
      {"x.\u0915\u093F", true},        // a Devanagari vowel sign is Alphabetic
      {"x.\u0301\u0301", false},       // a plain combining accent is not
      {"x.a\xFF", false},              // not UTF-8
      {"nodot", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(looks_like_domain(text), expected) << text;
}

TEST(SiteForTitle, KeywordOrderDecides) {
  EXPECT_EQ(site_for_title("Senior engineer - StackOverflow Jobs"), "stackoverflow.com");
  EXPECT_EQ(site_for_title("Stack Overflow"), "stackoverflow.com");
  EXPECT_EQ(site_for_title("AWS Console and Amazon orders"), "amazon.com");
  EXPECT_EQ(site_for_title("Canvas"), "canva.com");
  EXPECT_EQ(site_for_title("JIRA board"), "atlassian.net");
  EXPECT_EQ(site_for_title("Confluence space"), "atlassian.net");
  EXPECT_EQ(site_for_title("serde on crates.io"), "crates.io");
  EXPECT_EQ(site_for_title("GitLab and GitHub"), "github.com");  // row order, not position in the text
  EXPECT_EQ(site_for_title("nothing known"), std::nullopt);
  EXPECT_EQ(site_for_title(""), std::nullopt);
}

TEST(SiteForTitle, EveryRowButTheShadowedOneIsReachable) {
  for (std::size_t i = 0; i < SITE_KEYWORDS.size(); ++i) {
    const auto& row = SITE_KEYWORDS[i];
    std::string shouted(row.keyword);
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto found = site_for_title("Open " + shouted + " now");
    ASSERT_TRUE(found.has_value()) << row.keyword;
    if (row.keyword == "stackoverflow jobs") {
      // Its text contains row 3's keyword, which comes first.
      EXPECT_EQ(*found, SITE_KEYWORDS[2].domain);
    } else {
      EXPECT_EQ(*found, row.domain) << row.keyword;
    }
  }
}

TEST(SiteForTitle, TableIsWellFormed) {
  std::map<std::string_view, std::vector<std::size_t>> rows_by_domain;
  for (std::size_t i = 0; i < SITE_KEYWORDS.size(); ++i) {
    const auto& row = SITE_KEYWORDS[i];
    EXPECT_TRUE(looks_like_domain(row.domain)) << row.domain;
    EXPECT_FALSE(row.keyword.empty());
    for (char c : row.keyword) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.keyword;
    rows_by_domain[row.domain].push_back(i + 1);
  }
  // Only these rows share a domain: the three Stack Overflow rows and Atlassian's two products.
  for (const auto& [domain, rows] : rows_by_domain) {
    if (domain == "stackoverflow.com") {
      EXPECT_EQ(rows, (std::vector<std::size_t>{2, 3, 72}));
    } else if (domain == "atlassian.net") {
      EXPECT_EQ(rows, (std::vector<std::size_t>{27, 28}));
    } else {
      EXPECT_EQ(rows.size(), 1u) << domain;
    }
  }
  // The package registry row names itself.
  EXPECT_EQ(SITE_KEYWORDS[68].keyword, SITE_KEYWORDS[68].domain);
}
