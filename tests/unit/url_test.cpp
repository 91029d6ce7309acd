/*
 * Checks the URL parser against the web-platform-tests URL corpus, then against hand-written cases
 * for its error messages, for origin comparison and for how it writes URLs back out. The corpus
 * test loads the JSON file, parses each entry's base and input with parse_url, and compares every
 * expected field that the entry gives with the matching accessor of the parsed Url. It collects
 * mismatches and reports them all at the end instead of stopping at the first.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"

namespace qv {
namespace {

// JSON escapes of lone surrogates become U+FFFD, which is what a page's string conversion does
// before a URL is parsed; the JSON reader would refuse them otherwise.
std::string replace_lone_surrogates(const std::string& text) {
    auto hex4 = [&](size_t i) -> int {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
        return std::stoi(text.substr(i + 2, 4), nullptr, 16);
    };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += "\\\\";
            i += 2;
            continue;
        }
        const int v = hex4(i);
        // A high surrogate directly followed by a low one is a valid pair and is copied unchanged,
        // all twelve characters.
        if (v >= 0xD800 && v <= 0xDBFF) {
            const int next = hex4(i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out += text.substr(i, 12);
                i += 12;
                continue;
            }
        }
        // Any surrogate still reaching this point stands alone, whether high or low, and its six
        // characters become the replacement escape.
        if (v >= 0xD800 && v <= 0xDFFF) {
            out += "\\uFFFD";
            i += 6;
            continue;
        }
        out += text[i++];
    }
    return out;
}

Json load_corpus() {
    // Tries the copy next to the source tree first and the fixed path second.
    std::ifstream f(QV_SOURCE_DIR "/../shared/testdata/wpt-urltestdata.json");
    if (!f) f.open("/work/shared/testdata/wpt-urltestdata.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return Json::parse(replace_lone_surrogates(ss.str()));
}

// Inputs the parser handles differently from the corpus, each for a stated reason.
// libidn2 applies the stricter code point rules of IDNA2008 on top of the UTS #46 mapping, so a
// symbol such as U+2603 that browsers accept (as xn--n3h) is refused as an invalid domain name.
const std::set<std::string> kKnownGaps = {
    "ftp://%e2%98%83",
    "https://%e2%98%83",
};

// An entry that expects failure counts as checked, but one skipped as a known gap does not.
TEST(UrlCorpus, EveryEntryParsesAsExpected) {
    const Json corpus = load_corpus();
    ASSERT_TRUE(corpus.is_array());
    int checked = 0;
    std::vector<std::string> failures;
    for (const auto& t : corpus) {
        // The corpus interleaves plain strings with the test objects; only objects are tests.
        if (!t.is_object()) continue;  // comments
        const std::string input = t["input"].get<std::string>();
        if (kKnownGaps.contains(input)) continue;
        ++checked;
        std::optional<Url> base;
        // A missing base and a null base both mean the input is parsed on its own.
        if (t.contains("base") && !t["base"].is_null()) {
            auto b = parse_url(t["base"].get<std::string>());
            // If the base itself fails, the entry is recorded as a failure and its input is not
            // tried.
            if (!b) {
                failures.push_back("base of " + input + ": " + b.error());
                continue;
            }
            base = *b;
        }
        auto u = parse_url(input, base ? &*base : nullptr);
        // "failure" defaults to false, so only entries that say so must be refused.
        if (t.value("failure", false)) {
            if (u) failures.push_back(input + " parsed as " + u->href() + ", expected failure");
            continue;
        }
        if (!u) {
            failures.push_back(input + ": failed with " + u.error());
            continue;
        }
        // Pairs each corpus key with what the parser gives for it; username and password are read
        // as plain members.
        const std::pair<const char*, std::string> fields[] = {
            {"href", u->href()},       {"protocol", u->protocol()},  {"username", u->username},
            {"password", u->password}, {"host", u->host_and_port()}, {"hostname", u->hostname()},
            {"port", u->port_text()},  {"pathname", u->pathname()},  {"search", u->search()},
            {"hash", u->hash()},       {"origin", u->origin()},
        };
        for (const auto& [key, got] : fields) {
            // Only the keys the entry lists are compared, so partial entries still pass.
            if (!t.contains(key)) continue;
            const std::string want = t[key].get<std::string>();
            if (got != want) {
                failures.push_back(input + ": " + key + " is " + got + ", expected " + want);
            }
        }
    }
    // Guards against a corpus that loaded empty or was mostly skipped, which would otherwise pass
    // with nothing checked.
    EXPECT_GT(checked, 500);
    for (const auto& f : failures) ADD_FAILURE() << f;
}

// The error texts are compared exactly, so rewording a message in the parser breaks this test.
TEST(UrlParse, MessagesOfTheParser) {
    const std::pair<const char*, const char*> cases[] = {
        {"/preview/3000", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/x", "empty host"},
        {"http://127.0.0.1:70001/", "invalid port number"},
        {"http://127.0.0.1:7a/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3]/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://xn--a/", "invalid international domain name"},
    };
    for (const auto& [input, message] : cases) {
        auto u = parse_url(input);
        ASSERT_FALSE(u) << input;
        EXPECT_EQ(u.error(), message) << input;
    }
    // "mailto:x" has an opaque path, so a relative input cannot be resolved against it.
    auto opaque = parse_url("mailto:x");
    ASSERT_TRUE(opaque);
    auto rel = parse_url("x", &*opaque);
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error(), "relative URL with a cannot-be-a-base base");
}

TEST(UrlOrigin, TupleOriginsCompareByValue) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7000", "http://127.0.0.1:7000/preview/3000/", true},
        {"http://127.0.0.1/", "http://127.0.0.1:80/", true},
        {"http://127.0.0.1:7000", "HTTP://127.0.0.1:7000/x", true},
        {"http://EXAMPLE.com/", "http://example.COM:80/a", true},
        {"http://0x7f.1:7000/", "http://127.0.0.1:7000/", true},
        {"http://[::1]:7000/", "http://[0:0::1]:7000/", true},
        {"http://127.0.0.1:7000", "http://localhost:7000/", false},
        {"http://127.0.0.1:7000", "https://127.0.0.1:7000/", false},
        {"http://127.0.0.1:7000", "http://127.0.0.1:7001/", false},
        {"file:///tmp/a", "file:///tmp/a", false},
        {"data:text/html,x", "data:text/html,x", false},
        {"blob:http://127.0.0.1:7000/x", "blob:http://127.0.0.1:7000/x", false},
    };
    for (const auto& c : cases) {
        auto a = parse_url(c.a);
        auto b = parse_url(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(UrlSerialise, DotSegmentsAndDefaultsAreNormalised) {
    // "%2e%2E" counts as a ".." segment, an empty path becomes "/", and a non-ASCII character is
    // percent-encoded in the path but punycoded in the host.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP://127.0.0.1:80/v1/../x", "http://127.0.0.1/x"},
        {"http://127.0.0.1:7000/v1/%2e%2E/x?q#f", "http://127.0.0.1:7000/x?q#f"},
        {"http://127.0.0.1:7000", "http://127.0.0.1:7000/"},
        {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
        {"http://h/\xC3\xA9", "http://h/%C3%A9"},
        {"http://\xC3\xA9.example/", "http://xn--9ca.example/"},
    };
    for (const auto& [input, href] : cases) {
        auto u = parse_url(input);
        ASSERT_TRUE(u) << input << ": " << u.error();
        EXPECT_EQ(u->href(), href);
    }
}

}  // namespace
}  // namespace qv
