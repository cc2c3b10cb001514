// ormex-serve's configuration file (--config), its scan warnings and its
// manual page, through the binary as a user runs it.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve_child.h"
#include "tmp_tree.h"

namespace {

using namespace serve_test;

// Replaces every `from` in `s` with `to`.
std::string subst(std::string s, const std::string &from, const std::string &to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again: turning ' into '\'' would otherwise never end. `from` must not be empty,
    // because an empty string is found at each position.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// A scratch folder holding `plain` (a copy of the samples) and the folders
// `deepA` and `deepB`, nested deeper than the scan goes.
class ServeFiles : public ::testing::Test {
protected:
    tmp_tree tree;
    std::string dir;
    std::string cfg;

    void SetUp() override {
        ASSERT_FALSE(tree.root.empty());
        dir = tree.root;
        // Just the path; a test creates the file with write_cfg().
        cfg = dir + "/serve.conf";
        const char *src = getenv("ORMEX_SRC_DIR");
        ASSERT_NE(src, nullptr);
        // As the folder is new, "/samples/." fills it with the samples themselves, giving
        // plain/Music and not plain/samples/Music.
        std::string cmd = "mkdir '" + dir + "/plain' && cp -r '" + std::string(src) +
                          "/samples/.' '" + dir + "/plain'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        for (const char *name : {"deepA", "deepB"}) {
            std::string p = dir + "/" + name;
            // d0 to d35 make 36 levels, past the 32 at which a scan is cut, with a playable file
            // at the bottom.
            for (int i = 0; i < 36; i++) {
                p += "/d" + std::to_string(i);
            }
            ASSERT_EQ(system(("mkdir -p '" + p + "' && touch '" + p + "/clip.mp4'").c_str()), 0);
        }
    }
    // Replaces what an earlier case wrote. The stream closes when the function returns, so the
    // file is complete before the server reads it.
    void write_cfg(const std::string &text) {
        std::ofstream f(cfg);
        f << subst(text, "@DIR@", dir);
    }
    // Warnings name a folder by its resolved path, so the expected text must use the same form.
    // The entry has to exist.
    std::string canon(const std::string &name) {
        char buf[PATH_MAX];
        EXPECT_NE(realpath((dir + "/" + name).c_str(), buf), nullptr);
        return buf;
    }
};

struct cfg_case {
    const char *what;
    const char *text;                // @DIR@ is the scratch folder
    std::vector<std::string> args;   // after --config FILE; @DIR@ as above
    int code;
    // These and the absent texts are looked for anywhere in the output, so their order does not
    // matter.
    std::vector<std::string> want;   // @CFG@ is the file's path
    std::vector<std::string> absent;
};

TEST_F(ServeFiles, ConfigFileSettingsAndBadLines) {
    // Covers what the parser must put up with: blank and whitespace-only lines, an indented
    // comment, no spaces or several around "=", and blanks at both ends of a folder line.
    const char *good =
        "# Shared with the TV\n"
        "\n"
        "   # an indented comment\n"
        "  \t\n"
        "name = Shelf\n"
        "port=9300\n"
        "bind =  127.0.0.2 \n"
        "@DIR@/plain/Music\n"
        "  @DIR@/plain/Videos  \n";
    const std::vector<cfg_case> cases = {
        {"good, with comments and blank lines", good, {"--list"}, 0,
         {"Root (2 shared)", "  Music/ (1 entry)", "  Videos/", "http://127.0.0.2:9300/m/"},
         {"warning", "Pictures"}},
        {"options and PATHs on the command line win", good,
         {"--port", "9400", "--list", "@DIR@/plain/Pictures"}, 0,
         {"Root (1 shared)", "Gradient", "http://127.0.0.2:9400/m/"},
         {"Music", "Videos", ":9300/"}},
        {"unknown key", "name = x\n\ncolour = red\n", {"--list"}, 1,
         {"ormex-serve: @CFG@:3: unknown setting 'colour'"}, {"Root ("}},
        {"bad port", "# comment\nport = 99999\n", {"--list"}, 1,
         {"@CFG@:2: port must be 0..65535, not '99999'"}, {"Root ("}},
        {"bad port while serving: the server does not start", "port = 80a\n",
         {"--no-ssdp"}, 1, {"@CFG@:1: port must be 0..65535, not '80a'"}, {"serving", "sharing"}},
        {"missing folder", "@DIR@/plain\n\n# gone:\n/nonexistent/ormex-folder\n", {"--list"}, 1,
         {"@CFG@:4: no such file or folder: /nonexistent/ormex-folder"}, {"Root ("}},
        {"value the library refuses", "\nworkers = 0\n", {"--list"}, 1,
         {"@CFG@:2: http_workers"}, {"Root ("}},
        {"neither folder nor setting", "Music\n", {"--list"}, 1,
         {"@CFG@:1: expected a folder (starting with /) or 'key = value'"}, {"Root ("}},
        {"bad switch", "watch = maybe\n", {"--list"}, 1,
         {"@CFG@:1: watch must be yes or no, not 'maybe'"}, {}},
        {"bad address", "bind = 10.0.0.300\n", {"--list"}, 1,
         {"@CFG@:1: bind must be 'auto' or an IPv4 address"}, {}},
        {"empty value", "name =\n", {"--list"}, 1, {"@CFG@:1: name must not be empty"}, {}},
    };
    for (const cfg_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_cfg(c.text);
        // The file comes first and the options of the case after it, as the second case needs to
        // show which of them wins.
        std::vector<std::string> args = {"--config", cfg};
        for (const std::string &a : c.args) {
            args.push_back(subst(a, "@DIR@", dir));
        }
        std::string out;
        EXPECT_EQ(run(args, &out), c.code) << out;
        for (const std::string &w : c.want) {
            // The message must name the file by the path given to --config, which is known only at
            // run time.
            EXPECT_NE(out.find(subst(w, "@CFG@", cfg)), std::string::npos) << w << "\n" << out;
        }
        for (const std::string &a : c.absent) {
            EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
        }
    }
    // A file that cannot be opened ends the program with 1, like a bad line, and the message gives
    // the system's reason.
    std::string out;
    EXPECT_EQ(run({"--config", dir + "/none.conf", "--list"}, &out), 1);
    EXPECT_NE(out.find(dir + "/none.conf: No such file or directory"), std::string::npos) << out;
}

// The commented template installed as the service's configuration is read
// without complaint (its bind = auto replaced, as this host may have no
// network interface).
TEST(ServeConfigTemplate, IsReadAsShipped) {
    const char *src = getenv("ORMEX_SRC_DIR");
    ASSERT_NE(src, nullptr);
    std::string out;
    // Exit code 0 shows that each line was accepted, since a bad line ends the program with 1.
    EXPECT_EQ(run({"--config", std::string(src) + "/packaging/ormex-serve.conf", "--bind",
                   "127.0.0.1", "--list"}, &out), 0) << out;
    EXPECT_NE(out.find("Root (1 shared)"), std::string::npos) << out;
}

// The file's name reaches the running server unless --name replaces it.
TEST_F(ServeFiles, ConfigFileNamesTheRunningServer) {
    // Port 0 and no-ssdp given as file settings have the effect of the options used by the other
    // server tests.
    write_cfg("name = Shelf From File\nport = 0\nno-ssdp = yes\n@DIR@/plain\n");
    // The same file both times; the second run differs just by --name, so a changed name must come
    // from the option.
    struct { std::vector<std::string> extra; const char *name; } runs[] = {
        {{}, "Shelf From File"},
        {{"--name", "From The Command Line"}, "From The Command Line"},
    };
    for (const auto &r : runs) {
        std::vector<std::string> args = {"--config", cfg};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        child c = spawn(args);
        ASSERT_TRUE(read_until(c, "press Ctrl-C", 10000)) << c.text;
        int port = served_port(c);
        ASSERT_GT(port, 0) << c.text;
        // The name is read from the device description, so the test sees what a client would be
        // shown.
        std::string desc =
            http(port, "GET /description.xml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_NE(desc.find("<friendlyName>" + std::string(r.name) + "</friendlyName>"),
                  std::string::npos) << desc;
        // The server must end cleanly before the next round rewrites nothing but starts another
        // one from the same file.
        EXPECT_EQ(stop(c), 0) << c.text;
    }
}

// Each truncated scan is reported once, for its own folder, whatever was
// shared before or after it.
TEST_F(ServeFiles, EachScanWarningIsPrintedOnce) {
    // `paths` are shared in this order, and `warned` lists the folders that need a warning in the
    // order their lines should appear.
    struct { const char *what; std::vector<std::string> paths; std::vector<std::string> warned; }
    cases[] = {
        {"deep then plain", {"deepA", "plain"}, {"deepA"}},
        {"plain then deep", {"plain", "deepA"}, {"deepA"}},
        {"two deep", {"deepA", "deepB"}, {"deepA", "deepB"}},
        {"plain only", {"plain"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--list"};
        for (const std::string &p : c.paths) {
            args.push_back(dir + "/" + p);
        }
        std::string out;
        // A truncated scan is a warning and not an error, so the exit code stays 0.
        ASSERT_EQ(run(args, &out), 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            // rfind with position 0 tests whether the line starts with the text, without searching
            // the rest of it.
            if (l.rfind("warning: ", 0) == 0) {
                lines.push_back(l);
            }
        }
        // The equal count catches both a repeated and a lost warning. It has to be an ASSERT
        // because the loop below uses the same index for both lists.
        ASSERT_EQ(lines.size(), c.warned.size()) << out;
        for (size_t i = 0; i < lines.size(); i++) {
            // Comparing by position ties each warning to its own folder, so a message left over
            // from the previous scan would not pass.
            EXPECT_NE(lines[i].find("root " + canon(c.warned[i]) + " truncated"),
                      std::string::npos) << lines[i];
        }
    }
}

// The option lines of --help ("--bind ADDR", "-h, --help") in order.
std::vector<std::string> help_options(const std::string &help) {
    std::vector<std::string> opts;
    std::istringstream in(help);
    for (std::string l; std::getline(in, l);) {
        // An option line is indented by exactly two spaces before its dash; continuation lines and
        // other text do not match.
        if (l.rfind("  -", 0) == 0) {
            // Takes the text after the indent up to the next double space: "  --bind ADDR  text"
            // gives "--bind ADDR". When no description follows, find returns npos and substr takes
            // the rest of the line.
            opts.push_back(l.substr(2, l.find("  ", 2) - 2));
        }
    }
    return opts;
}

// The tags of the OPTIONS section of the manual page, in the same form.
std::vector<std::string> man_options(const std::string &man) {
    std::vector<std::string> opts;
    std::istringstream in(man);
    bool inside = false;
    bool tag = false;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind(".SH", 0) == 0) {
            // Each section heading decides anew, so options are collected until the next .SH.
            inside = l == ".SH OPTIONS";
        } else if (inside && l == ".TP") {
            // In the man macros the line after .TP holds the tag of the paragraph, so the next
            // line read is the option.
            tag = true;
        } else if (tag) {
            // Removes the font changes and then turns \- into a plain dash, so "\fB\-\-bind\fR
            // \fIADDR\fR" becomes "--bind ADDR", as in the help text.
            for (const char *esc : {"\\fB", "\\fR", "\\fI"}) {
                l = subst(l, esc, "");
            }
            opts.push_back(subst(l, "\\-", "-"));
            // One line per .TP is a tag; the description that follows must not be collected.
            tag = false;
        }
    }
    return opts;
}

TEST(ServeManual, ListsTheOptionsOfHelp) {
    const char *src = getenv("ORMEX_SRC_DIR");
    ASSERT_NE(src, nullptr);
    std::ifstream f(std::string(src) + "/packaging/ormex-serve.1");
    ASSERT_TRUE(f.good());
    std::stringstream man;
    man << f.rdbuf();
    std::string help;
    ASSERT_EQ(run({"--help"}, &help), 0);
    std::vector<std::string> want = help_options(help);
    // Two empty lists would compare equal below, so this floor shows that the help text was really
    // parsed.
    ASSERT_GE(want.size(), 12u) << help;
    // Compares order and argument names too: an option added to --help must be added to the manual
    // page at the same place.
    EXPECT_EQ(want, man_options(man.str()));
    EXPECT_NE(want.end(), std::find(want.begin(), want.end(), "--config FILE"));
}

}  // namespace

namespace {

// The words a POSIX shell makes of one command line.
std::vector<std::string> shell_words(const std::string &line) {
    // The line goes in unquoted so that the shell splits it and honours its quotes. "set --"
    // stores the words as positional parameters even when they begin with a dash, "set -f" keeps a
    // * from turning into file names, and the loop prints one word per line.
    std::string cmd = "set -f; set -- " + line + "; for w; do printf '%s\\n' \"$w\"; done";
    std::vector<std::string> words;
    // popen runs a shell of its own, so the command is wrapped in single quotes to reach the inner
    // sh unchanged. Each quote inside is written as '\'', which closes the string, adds a quote
    // and opens it again.
    FILE *p = popen(("sh -c '" + subst(cmd, "'", "'\\''") + "'").c_str(), "r");
    if (p == nullptr)
        return words;
    // One fgets call is taken as one word, so a word must fit in 510 bytes plus its newline.
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string w = buf;
        if (!w.empty() && w.back() == '\n')
            w.pop_back();
        words.push_back(w);
    }
    pclose(p);
    return words;
}

// The EXAMPLES as man shows them, copied into a shell, must give the words
// the example means: a quoted name stays one argument, and every option is
// one ormex-serve knows.
TEST(ServeManual, ExamplesSurviveCopyingIntoAShell) {
    const char *src = getenv("ORMEX_SRC_DIR");
    ASSERT_NE(src, nullptr);
    // Rendering needs the man command; a host without it skips the test instead of failing it.
    if (system("command -v man >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no man command here to render the page";
    std::string page = std::string(src) + "/packaging/ormex-serve.1";
    // The wide setting keeps an example from being wrapped, since a wrapped command would be read
    // as two lines.
    FILE *p = popen(("MANWIDTH=200 man -l '" + page + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    pclose(p);
    // The newlines on both sides match the heading on a line of its own, not the word inside a
    // sentence.
    size_t at = text.find("\nEXAMPLES\n");
    ASSERT_NE(at, std::string::npos) << text;
    std::string help;
    ASSERT_EQ(run({"--help"}, &help), 0);
    // Reads from the heading to the end of the page; later sections do no harm unless a line there
    // begins with the command.
    std::istringstream in(text.substr(at));
    int examples = 0;
    bool named = false;
    for (std::string l; std::getline(in, l);) {
        size_t b = l.find_first_not_of(' ');
        // 12 is the length of "ormex-serve " with its space, so "ormex-serve.conf" does not count.
        // The test for a blank line comes first because compare throws when the position lies past
        // the end.
        if (b == std::string::npos || l.compare(b, 12, "ormex-serve ") != 0)
            continue;
        std::vector<std::string> w = shell_words(l.substr(b));
        ASSERT_FALSE(w.empty()) << l;
        examples++;
        // Word 0 is the command itself.
        for (size_t i = 1; i < w.size(); i++) {
            if (w[i].rfind("-", 0) == 0) {
                // The two spaces are the indent of an option line in --help, so a mention in the
                // middle of a sentence is not enough. A dash that rendering had turned into
                // another character would not even start an option here.
                EXPECT_NE(help.find("  " + w[i]), std::string::npos) << w[i] << " in: " << l;
            }
            if (w[i] == "--name") {
                ASSERT_LT(i + 1, w.size()) << l;
                // If the quotes did not survive rendering as plain ones, the shell would split the
                // name and this word would not be the full "Living room".
                EXPECT_EQ(w[i + 1], "Living room") << l;
                named = true;
            }
        }
    }
    // Guards against passing on a page where no example was recognised.
    EXPECT_GE(examples, 2) << text;
    EXPECT_TRUE(named) << "an example names the server with a quoted name";
}

}  // namespace
