// An event handler for tests: it keeps every event it is given, and waits,
// bounded in time, for one of a kind that matches.
#ifndef EVENT_SINK_H
#define EVENT_SINK_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ormex.h"

struct event_rec {
    int kind;
    std::string json;
};

class event_sink {
public:
    static void on_event(void *ctx, int kind, const char *json) {
        event_sink *s = static_cast<event_sink *>(ctx);
        if (s->hook) {
            s->hook(kind, json);
        }
        std::lock_guard<std::mutex> g(s->m);
        s->got.push_back({kind, json});
        s->cv.notify_all();
    }
    // Sets this sink as the library's handler.
    int attach() {
        attached = true;
        return ormex_set_event_handler(on_event, this);
    }
    // A test that ends early on a failed assertion must not leave the
    // library calling into a sink that is gone.
    ~event_sink() {
        if (attached) {
            ormex_set_event_handler(nullptr, nullptr);
        }
    }
    // The first event of kind whose text contains needle (any text when
    // needle is empty), waiting at most ms; an empty text when none came.
    std::string wait_for(int kind, const std::string &needle = "", int ms = 3000) {
        std::unique_lock<std::mutex> g(m);
        std::string found;
        cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return find(kind, needle, &found); });
        return found;
    }
    std::vector<event_rec> all() {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    // Called first on the delivery thread for every event, when set.
    std::function<void(int, const char *)> hook;

private:
    bool find(int kind, const std::string &needle, std::string *out) {
        for (const event_rec &e : got) {
            if (e.kind == kind && e.json.find(needle) != std::string::npos) {
                *out = e.json;
                return true;
            }
        }
        return false;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<event_rec> got;
    bool attached = false;
};

#endif  // EVENT_SINK_H
