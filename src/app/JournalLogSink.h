#pragma once
// The application's log sink: records go to the systemd journal, with the subsystem and the
// category as fields and the level as priority, when the program was built with the journal and
// the journal is running; otherwise to standard error as "subsystem category level: text".
// Plain "[panecast] " lines always go to standard error.

#include <string>

#include "support/Log.h"

namespace panecast {

class JournalLogSink final : public LogSink {
public:
    static constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

    // `journalSocket` is where the journal is looked for; records go there only while a socket
    // is present at that path.
    explicit JournalLogSink(std::string journalSocket = kJournalSocket);

    void write(const LogRecord& record) override;
    void writePlain(const std::string& line) override;

    bool usesJournal() const;

private:
    std::string journalSocket_;
    StderrLogSink stderr_;
};

}  // namespace panecast
