/*
 * Routes log records and plain lines to one process-wide sink that can be replaced at run time.
 * One mutex guards the choice of sink but is not held while a line is written, so a sink called
 * from several threads must do its own locking, as the capturing sink does.
 */
#include "support/Log.h"

#include <atomic>
#include <cstdio>

namespace panecast {

namespace {
std::mutex sinkMutex;
// Created on first use, so logging works before a sink is installed. Callers hold sinkMutex while
// they use the reference.
std::shared_ptr<LogSink>& sinkRef() {
    static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
    return sink;
}
}  // namespace

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex);
    sinkRef() = sink ? std::move(sink) : std::make_shared<StderrLogSink>();
}

std::shared_ptr<LogSink> logSink() {
    std::lock_guard lock(sinkMutex);
    return sinkRef();
}

void Logger::log(LogLevel level, std::string text) const {
    // The returned shared pointer keeps this sink alive through the write even if another thread
    // replaces it meanwhile.
    logSink()->write(LogRecord{subsystem_, category_, level, std::move(text)});
}

void logPlain(std::string line) { logSink()->writePlain(line); }

void StderrLogSink::write(const LogRecord& r) {
    // Built whole and written by one call, so that another thread's output cannot land between its
    // pieces.
    std::string line = r.subsystem + " " + r.category + " " + (r.level == LogLevel::error ? "error" : "default") +
                       ": " + r.text + "\n";
    std::fputs(line.c_str(), stderr);
}

void StderrLogSink::writePlain(const std::string& line) {
    std::string l = line + "\n";
    std::fputs(l.c_str(), stderr);
}

void CapturingLogSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}
void CapturingLogSink::writePlain(const std::string& line) {
    std::lock_guard lock(mutex_);
    plain_.push_back(line);
}
std::vector<LogRecord> CapturingLogSink::records() const {
    // Returns a copy made under the lock, so the caller can read it while other threads keep
    // logging.
    std::lock_guard lock(mutex_);
    return records_;
}
std::vector<std::string> CapturingLogSink::plainLines() const {
    std::lock_guard lock(mutex_);
    return plain_;
}
std::vector<std::string> CapturingLogSink::texts(const std::string& category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& r : records_)
        if (r.category == category) out.push_back(r.text);
    return out;
}
void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    plain_.clear();
}

}  // namespace panecast
