#pragma once
// Working out which site a browser window shows, from its title alone.
// Pure text processing: no state, no I/O, so it tests without a display.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenzo::tracker {

// Application names (matched case-insensitively as substrings) that mark a browser,
// and also the exact suffixes browsers append to their window titles.
inline constexpr std::array<std::string_view, 13> BROWSER_NAMES = {
    "chrome", "firefox", "msedge", "brave", "opera", "vivaldi", "safari",
    "Google Chrome", "Mozilla Firefox", "Microsoft Edge", "Brave Browser", "Opera", "Vivaldi",
};

// Between a page title and the browser's own name.
inline constexpr std::array<std::string_view, 3> BROWSER_SUFFIX_SEPARATORS = {" - ", " \u2014 ", " | "};

// Between the parts of a page title (site name, section, page).
inline constexpr std::array<std::string_view, 4> TITLE_PART_SEPARATORS = {" - ", " \u2014 ", " | ", " \u00B7 "};

// Profile suffixes: anything starting with the first entry, or exactly one of the others.
inline constexpr std::string_view PROFILE_PREFIX = "profile";
inline constexpr std::array<std::string_view, 3> PROFILE_LABELS = {"personal", "work", "guest"};

// Invisible characters some pages put into their titles.
inline constexpr std::array<char32_t, 4> ZERO_WIDTH_CHARS = {0x200B, 0x200C, 0x200D, 0xFEFF};

// Characters kept at the ends of a word because they can belong to a web address.
inline constexpr std::string_view URL_WORD_PUNCTUATION = "#%&-./:=?_";

struct SiteKeyword {
  std::string_view keyword;  // lower case
  std::string_view domain;
};

// Searched in this order; the first keyword found in the lower-cased title wins.
inline constexpr std::array<SiteKeyword, 72> SITE_KEYWORDS = {{
    {"github", "github.com"},
    {"stack overflow", "stackoverflow.com"},
    {"stackoverflow", "stackoverflow.com"},
    {"youtube", "youtube.com"},
    {"gmail", "mail.google.com"},
    {"google docs", "docs.google.com"},
    {"google sheets", "sheets.google.com"},
    {"google slides", "slides.google.com"},
    {"google drive", "drive.google.com"},
    {"google calendar", "calendar.google.com"},
    {"google maps", "maps.google.com"},
    {"google meet", "meet.google.com"},
    {"google search", "google.com"},
    {"wikipedia", "wikipedia.org"},
    {"reddit", "reddit.com"},
    {"twitter", "twitter.com"},
    {"linkedin", "linkedin.com"},
    {"facebook", "facebook.com"},
    {"instagram", "instagram.com"},
    {"amazon", "amazon.com"},
    {"netflix", "netflix.com"},
    {"spotify", "spotify.com"},
    {"slack", "slack.com"},
    {"discord", "discord.com"},
    {"notion", "notion.so"},
    {"figma", "figma.com"},
    {"jira", "atlassian.net"},
    {"confluence", "atlassian.net"},
    {"bitbucket", "bitbucket.org"},
    {"gitlab", "gitlab.com"},
    {"trello", "trello.com"},
    {"asana", "asana.com"},
    {"zoom", "zoom.us"},
    {"microsoft teams", "teams.microsoft.com"},
    {"outlook", "outlook.com"},
    {"chatgpt", "chatgpt.com"},
    {"openai", "openai.com"},
    {"claude", "claude.ai"},
    {"vercel", "vercel.com"},
    {"netlify", "netlify.com"},
    {"heroku", "heroku.com"},
    {"aws console", "console.aws.amazon.com"},
    {"azure portal", "portal.azure.com"},
    {"codepen", "codepen.io"},
    {"codesandbox", "codesandbox.io"},
    {"replit", "replit.com"},
    {"medium", "medium.com"},
    {"dev community", "dev.to"},
    {"hacker news", "news.ycombinator.com"},
    {"producthunt", "producthunt.com"},
    {"dribbble", "dribbble.com"},
    {"behance", "behance.net"},
    {"pinterest", "pinterest.com"},
    {"twitch", "twitch.tv"},
    {"whatsapp", "web.whatsapp.com"},
    {"telegram", "web.telegram.org"},
    {"dropbox", "dropbox.com"},
    {"canva", "canva.com"},
    {"miro", "miro.com"},
    {"airtable", "airtable.com"},
    {"hubspot", "hubspot.com"},
    {"salesforce", "salesforce.com"},
    {"shopify", "shopify.com"},
    {"stripe dashboard", "dashboard.stripe.com"},
    {"firebase", "firebase.google.com"},
    {"supabase", "supabase.com"},
    {"planetscale", "planetscale.com"},
    {"npmjs", "npmjs.com"},
    {"crates.io", "crates.io"},
    {"pypi", "pypi.org"},
    {"docker hub", "hub.docker.com"},
    {"stackoverflow jobs", "stackoverflow.com"},
}};

// Whether the application name is a browser's.
bool is_browser(std::string_view app_name);

// The title without what the browser adds: invisible characters, its own name,
// a profile name and a count of further tabs. Only used to look for the address.
std::string clean_browser_title(std::string_view title);

// The web address, domain-like part or well-known site found in a cleaned title.
std::optional<std::string> infer_browser_url(std::string_view cleaned_title);

// The loose domain-name test used by infer_browser_url.
bool looks_like_domain(std::string_view text);

// The domain of the first SITE_KEYWORDS row whose keyword occurs in the text.
std::optional<std::string> site_for_title(std::string_view text);

}  // namespace brenzo::tracker
