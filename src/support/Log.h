#pragma once
// Logging: system-log lines with a subsystem, a category and a level, and plain "[panecast] "
// lines for the process's standard log. A sink decides where they go; the default writes both
// to standard error, the application installs the journal, tests capture them in memory.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace panecast {

enum class LogLevel { defaultLevel, error };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::defaultLevel;
    std::string text;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
    // A whole plain line, such as "[panecast] pruned 1 terminated manual source(s)".
    virtual void writePlain(const std::string& line) = 0;
};

// Installs a sink for the whole process; null restores the standard-error sink.
void setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    void log(LogLevel level, std::string text) const;
    void notice(std::string text) const { log(LogLevel::defaultLevel, std::move(text)); }
    void error(std::string text) const { log(LogLevel::error, std::move(text)); }
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// Writes a plain line to the process's standard log.
void logPlain(std::string line);

// Writes "subsystem category level: text" and plain lines to standard error.
class StderrLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    void writePlain(const std::string& line) override;
};

// Keeps every line in memory (thread-safe); for tests.
class CapturingLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    void writePlain(const std::string& line) override;
    std::vector<LogRecord> records() const;
    std::vector<std::string> plainLines() const;
    // Texts of the records of one category, in order.
    std::vector<std::string> texts(const std::string& category) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    std::vector<std::string> plain_;
};

// Concatenates its arguments as a stream would print them: str("code=", 3) is "code=3".
template <class... Args>
std::string str(const Args&... args) {
    std::ostringstream os;
    (os << ... << args);
    return os.str();
}

}  // namespace panecast
