// ormex_config: every key with its bounds, NULL defaults, messages, the
// canonical multicast group and the refusal of keys while the server runs.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ormex_internal.h"

namespace {

// Puts every key back to its initial value so the cases do not leak into
// each other; NULL restores a key's initial value.
void reset_all() {
    // This has to come before the loop. While the flag is set, ormex_config answers -2 for these
    // keys except event_moderation_ms, so the NULL resets below would fail.
    g_running.store(0);
    for (const char *k : {"event_moderation_ms", "ssdp_group", "ssdp_port", "ssdp_disable",
                          "max_age", "http_workers", "uuid", "views"}) {
        // A failed ASSERT returns from reset_all alone, not from the test that called it, so the
        // keys after the failing one would keep their old values.
        ASSERT_EQ(ormex_config(k, nullptr), 0) << k;
    }
}

// The settings are process-wide globals, so they are reset on both sides of a test. TearDown also
// runs after a failed ASSERT has ended the test body early, which keeps a half-finished case from
// reaching the next one.
class Config : public ::testing::Test {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

// Reads the global behind a key directly, so a test compares what was stored and not merely what
// ormex_config returned. The final -12345 lies outside the range of each numeric key, so a key
// without a line here fails its comparison instead of matching by chance.
int stored(const std::string &key) {
    if (key == "event_moderation_ms") return g_moderation_ms.load();
    if (key == "ssdp_port") return cfg.ssdp_port;
    if (key == "max_age") return cfg.max_age;
    if (key == "http_workers") return cfg.workers;
    if (key == "ssdp_disable") return cfg.ssdp_disable;
    return -12345;
}

// SetUp has already passed NULL for each key, so these are the values that NULL restores. The
// failing cases further down rely on the same numbers as their expected old values.
TEST_F(Config, InitialValues) {
    EXPECT_STREQ(cfg.ssdp_group, "239.255.255.250");
    EXPECT_EQ(cfg.ssdp_port, 1900);
    EXPECT_EQ(cfg.ssdp_disable, 0);
    EXPECT_EQ(cfg.max_age, 1800);
    EXPECT_EQ(cfg.workers, 16);
    EXPECT_STREQ(cfg.uuid, "");
    EXPECT_EQ(g_moderation_ms.load(), 200);
}

struct num_case {
    const char *key;
    const char *value;
    int rc;
    int want;  // stored value after the call (the old one when it fails)
};

// Bounds of each numeric key, strtol-like reading and the NULL default.
// The old value before every case is the initial one.
TEST_F(Config, NumericKeys) {
    // Each range is probed on both sides of its ends: for max_age 59 is refused, 60 and 86400 are
    // stored, and 86401 is refused. Text without digits counts as 0, which ssdp_port refuses only
    // because its range starts at 1.
    const num_case cases[] = {
        {"max_age", "59", -1, 1800},
        {"max_age", "60", 0, 60},
        {"max_age", "86400", 0, 86400},
        {"max_age", "86401", -1, 1800},
        {"max_age", "60s", 0, 60},          // reading stops at the first non-digit
        {"max_age", "  +120", 0, 120},      // leading white space and a sign
        {"max_age", "\t\n600", 0, 600},
        {"max_age", "abc", -1, 1800},       // no digits reads as 0
        {"max_age", "99999999999999999999999", -1, 1800},  // never wraps into range
        {"max_age", "-1800", -1, 1800},
        {"event_moderation_ms", "-1", -1, 200},
        {"event_moderation_ms", "0", 0, 0},
        {"event_moderation_ms", "60000", 0, 60000},
        {"event_moderation_ms", "60001", -1, 200},
        {"ssdp_port", "0", -1, 1900},
        {"ssdp_port", "", -1, 1900},
        {"ssdp_port", "x", -1, 1900},
        {"ssdp_port", "1", 0, 1},
        {"ssdp_port", "65535", 0, 65535},
        {"ssdp_port", "65536", -1, 1900},
        {"http_workers", "0", -1, 16},
        {"http_workers", "1", 0, 1},
        {"http_workers", "64", 0, 64},
        {"http_workers", "65", -1, 16},
    };
    // One message per key is enough, because a value that is too low, too high or without digits
    // gets the same text.
    const std::pair<std::string, std::string> msgs[] = {
        {"max_age", "max_age must be 60..86400"},
        {"event_moderation_ms", "event_moderation_ms must be 0..60000"},
        {"ssdp_port", "ssdp_port must be 1..65535"},
        {"http_workers", "http_workers must be 1..64"},
    };
    for (const num_case &c : cases) {
        // Restores the initial value before each row, so the want of a refused value can be
        // written as a constant and the rows may be reordered.
        reset_all();
        // Success does not clear the message, so text from an earlier refusal would linger.
        // Without this line the row "60s", which follows the refused "86401", would still show the
        // max_age message and fail the check for an empty one.
        t_err[0] = 0;
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(ormex_config(c.key, c.value), c.rc);
        EXPECT_EQ(stored(c.key), c.want);
        EXPECT_EQ(ormex_last_code(), 0);  // int results leave t_code at 0
        if (c.rc != 0) {
            for (const auto &m : msgs) {
                if (m.first == c.key) {
                    EXPECT_EQ(ormex_last_error(), m.second);
                }
            }
        } else {
            EXPECT_STREQ(ormex_last_error(), "");  // success leaves t_err alone
        }
    }
    // NULL returns each key to its initial value.
    ASSERT_EQ(ormex_config("max_age", "100"), 0);
    ASSERT_EQ(ormex_config("max_age", nullptr), 0);
    EXPECT_EQ(cfg.max_age, 1800);
    ASSERT_EQ(ormex_config("event_moderation_ms", "5"), 0);
    ASSERT_EQ(ormex_config("event_moderation_ms", nullptr), 0);
    EXPECT_EQ(g_moderation_ms.load(), 200);
}

TEST_F(Config, SsdpGroupStoredCanonical) {
    const struct {
        const char *value;
        int rc;
        const char *want;
    } cases[] = {
        {"224.0.0.1", 0, "224.0.0.1"},
        {"239.255.255.250", 0, "239.255.255.250"},
        {"239.255.255.025", 0, "239.255.255.25"},
        {"0239.001.002.003", -1, "239.255.255.250"},  // four digits: not a literal
        {"224.000.000.001", 0, "224.0.0.1"},
        {"192.168.1.1", -1, "239.255.255.250"},
        {"223.255.255.255", -1, "239.255.255.250"},
        {"240.0.0.1", -1, "239.255.255.250"},
        {"239.255.255", -1, "239.255.255.250"},
        {"239.255.255.250 ", -1, "239.255.255.250"},
        {"", -1, "239.255.255.250"},
    };
    for (const auto &c : cases) {
        reset_all();
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ormex_config("ssdp_group", c.value), c.rc);
        // For a refused value, want is the initial address set by reset_all, so this also shows
        // that a failure writes nothing.
        EXPECT_STREQ(cfg.ssdp_group, c.want);
        if (c.rc != 0) {
            EXPECT_STREQ(ormex_last_error(), "ssdp_group must be an IPv4 multicast address");
        }
    }
    ASSERT_EQ(ormex_config("ssdp_group", "224.0.0.1"), 0);
    ASSERT_EQ(ormex_config("ssdp_group", nullptr), 0);
    EXPECT_STREQ(cfg.ssdp_group, "239.255.255.250");
}

// No value is refused here. Only the exact text "0" and NULL store 0; "false", the empty string
// and "00" all store 1, so the value is compared as text and not read as a number.
TEST_F(Config, SsdpDisable) {
    const struct {
        const char *value;
        int want;
    } cases[] = {{"0", 0}, {"1", 1}, {"false", 1}, {"", 1}, {"00", 1}, {nullptr, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(ormex_config("ssdp_disable", "1"), 0);
        // Starts every case from 0, so a 1 found below comes from the case's own value.
        ASSERT_EQ(ormex_config("ssdp_disable", "0"), 0);
        EXPECT_EQ(ormex_config("ssdp_disable", c.value), 0);
        EXPECT_EQ(cfg.ssdp_disable, c.want) << (c.value ? c.value : "NULL");
    }
}

// An exact "uuid:" prefix is dropped, then the length is checked, then the dashes and hex digits.
// "UUID:" is not dropped, which leaves 41 characters and gives the length message.
// "0123abcd4-567-..." has the right 36 characters but a misplaced dash, so it gives the hex
// message. Letter case is stored as given.
TEST_F(Config, Uuid) {
    const char *len_msg = "uuid must be 36 characters (8-4-4-4-12)";
    const char *hex_msg = "uuid must be hex 8-4-4-4-12";
    const struct {
        const char *value;
        int rc;
        const char *msg;   // on failure
        const char *want;  // stored on success
    } cases[] = {
        {"0123abcd-4567-89ef-0123-456789abcdef", 0, nullptr, "0123abcd-4567-89ef-0123-456789abcdef"},
        {"uuid:0123ABCD-4567-89EF-0123-456789ABCDEF", 0, nullptr,
         "0123ABCD-4567-89EF-0123-456789ABCDEF"},
        {"0123abcd-4567-89ef-0123-456789abcde", -1, len_msg, nullptr},
        {"0123abcd-4567-89ef-0123-456789abcdef0", -1, len_msg, nullptr},
        {"UUID:0123abcd-4567-89ef-0123-456789abcdef", -1, len_msg, nullptr},  // prefix is exact
        {"", -1, len_msg, nullptr},
        {"0123abcd4-567-89ef-0123-456789abcdef", -1, hex_msg, nullptr},  // dash at 9
        {"0123abcg-4567-89ef-0123-456789abcdef", -1, hex_msg, nullptr},
        {"0123abcd-4567-89ef-0123-456789abcde ", -1, hex_msg, nullptr},
        {"0123abcd-4567-89ef-0123+456789abcdef", -1, hex_msg, nullptr},
    };
    for (const auto &c : cases) {
        reset_all();
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ormex_config("uuid", c.value), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(cfg.uuid, c.want);
        } else {
            EXPECT_STREQ(ormex_last_error(), c.msg);
            EXPECT_STREQ(cfg.uuid, "");
        }
    }
    ASSERT_EQ(ormex_config("uuid", "0123abcd-4567-89ef-0123-456789abcdef"), 0);
    ASSERT_EQ(ormex_config("uuid", "bad"), -1);  // a failure keeps the old value
    EXPECT_STREQ(cfg.uuid, "0123abcd-4567-89ef-0123-456789abcdef");
    ASSERT_EQ(ormex_config("uuid", nullptr), 0);
    EXPECT_STREQ(cfg.uuid, "");
}

// The exact words only; a refused value keeps the setting.
TEST_F(Config, Views) {
    const struct {
        const char *value;
        int rc;
        int media;
    } cases[] = {{"media", 0, 1}, {"folders", 0, 0}, {nullptr, 0, 0},
                 {"Media", -1, 0}, {"", -1, 0}, {"media ", -1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "NULL");
        // Starts from folders, so a 1 from views_media() can only come from the case's own value.
        ASSERT_EQ(ormex_config("views", "folders"), 0);
        EXPECT_EQ(ormex_config("views", c.value), c.rc);
        EXPECT_EQ(views_media(), c.media);
        if (c.rc != 0) {
            EXPECT_STREQ(ormex_last_error(), "views must be folders or media");
        }
    }
    // The refusals in the table start from folders, where keeping the setting and falling back to
    // the default look alike. Starting from media tells them apart.
    ASSERT_EQ(ormex_config("views", "media"), 0);
    EXPECT_EQ(ormex_config("views", "tree"), -1);
    EXPECT_EQ(views_media(), 1);
}

TEST_F(Config, KeysAndState) {
    EXPECT_EQ(ormex_config(nullptr, "1"), -1);
    EXPECT_STREQ(ormex_last_error(), "config: key is NULL");
    EXPECT_EQ(ormex_config("no_such_key", "1"), -1);
    EXPECT_STREQ(ormex_last_error(), "unknown config key 'no_such_key'");
    EXPECT_EQ(ormex_config("MAX_AGE", "100"), -1);  // keys are case-sensitive
    EXPECT_EQ(cfg.max_age, 1800);

    // Only the flag is raised; no server is started, since the refusal depends on g_running.
    g_running.store(1);
    for (const char *k : {"http_workers", "ssdp_group", "ssdp_port", "ssdp_disable", "max_age",
                          "uuid", "views", "no_such_key"}) {
        // The running check comes before the key and the value are looked at: an unknown key gives
        // -2 here and not -1, and so does "100" for uuid, which would otherwise be refused for its
        // length.
        EXPECT_EQ(ormex_config(k, "100"), -2) << k;
        EXPECT_EQ(ormex_last_error(), "config " + std::string(k) + ": server is running");
    }
    // "100" is within the range of max_age, so an unchanged 1800 shows that the refusal came
    // before the store.
    EXPECT_EQ(cfg.max_age, 1800);
    // A NULL key is caught even before the running check, so it still gives -1.
    EXPECT_EQ(ormex_config(nullptr, "1"), -1);
    EXPECT_STREQ(ormex_last_error(), "config: key is NULL");
    // This key may change while the server runs, but its bounds still apply: 60001 gives -1, not
    // -2.
    EXPECT_EQ(ormex_config("event_moderation_ms", "0"), 0);
    EXPECT_EQ(g_moderation_ms.load(), 0);
    EXPECT_EQ(ormex_config("event_moderation_ms", "60000"), 0);
    EXPECT_EQ(g_moderation_ms.load(), 60000);
    EXPECT_EQ(ormex_config("event_moderation_ms", "60001"), -1);
    EXPECT_EQ(ormex_last_code(), 0);
    g_running.store(0);
}

}  // namespace
