#pragma once
// Records the core requests of one X client as the server carries them out (the RECORD
// extension), for tests that must know what a client asked for in between two moments no other
// client can observe, such as a grab let go and made again.

#include <xcb/record.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "x11/XConnection.h"

namespace panecast::testing {

class RequestRecorder {
public:
    struct Request {
        std::uint8_t opcode = 0;
        std::vector<std::uint8_t> bytes;  // the whole request as sent
    };

    // Records the requests of `client` whose opcodes lie in [first, last].
    RequestRecorder(const XConnection& client, std::uint8_t first, std::uint8_t last) {
        control_ = xcb_connect(nullptr, nullptr);
        data_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(control_) || xcb_connection_has_error(data_)) return;
        context_ = xcb_generate_id(control_);
        xcb_record_client_spec_t spec = xcb_get_setup(client.raw())->resource_id_base;
        xcb_record_range_t range{};
        range.core_requests.first = first;
        range.core_requests.last = last;
        auto* error = xcb_request_check(control_, xcb_record_create_context_checked(control_, context_, 0, 1, 1,
                                                                                     &spec, &range));
        if (error) {
            std::free(error);
            return;
        }
        auto cookie = xcb_record_enable_context(data_, context_);
        reader_ = std::thread([this, cookie] { read(cookie); });
        std::unique_lock lock(mutex_);
        started_.wait(lock, [&] { return state_ != State::waiting; });
    }

    ~RequestRecorder() {
        stop();
        if (data_) xcb_disconnect(data_);
        if (control_) xcb_disconnect(control_);
    }

    bool recording() {
        std::lock_guard lock(mutex_);
        return state_ == State::recording;
    }

    // Ends the recording once everything the client sent so far was carried out.
    void stop() {
        if (!reader_.joinable()) return;
        xcb_record_disable_context(control_, context_);
        xcb_record_free_context(control_, context_);
        xcb_flush(control_);
        reader_.join();
    }

    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    enum class State { waiting, recording, ended };
    static constexpr std::uint8_t kFromClient = 1, kStartOfData = 4, kEndOfData = 5;

    void read(xcb_record_enable_context_cookie_t cookie) {
        while (auto* reply = xcb_record_enable_context_reply(data_, cookie, nullptr)) {
            const std::uint8_t category = reply->category;
            const auto* bytes = xcb_record_enable_context_data(reply);
            const int length = xcb_record_enable_context_data_length(reply);
            {
                std::lock_guard lock(mutex_);
                if (category == kStartOfData) state_ = State::recording;
                // One reply may carry several requests, each as long as its length field says.
                for (int at = 0; category == kFromClient && at + 4 <= length;) {
                    std::uint16_t words;
                    std::memcpy(&words, bytes + at + 2, 2);
                    const int size = std::max(4, int(words) * 4);
                    requests_.push_back(Request{bytes[at], std::vector<std::uint8_t>(bytes + at, bytes + std::min(length, at + size))});
                    at += size;
                }
            }
            started_.notify_all();
            std::free(reply);
            if (category == kEndOfData) break;
        }
        std::lock_guard lock(mutex_);
        state_ = State::ended;
        started_.notify_all();
    }

    xcb_connection_t* control_ = nullptr;
    xcb_connection_t* data_ = nullptr;
    xcb_record_context_t context_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable started_;
    State state_ = State::waiting;
    std::vector<Request> requests_;
};

}  // namespace panecast::testing
