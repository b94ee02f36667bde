#include "app/JournalLogSink.h"

#include <sys/stat.h>

#ifdef PANECAST_HAVE_JOURNAL
#include <systemd/sd-journal.h>
#endif

namespace panecast {

JournalLogSink::JournalLogSink(std::string journalSocket) : journalSocket_(std::move(journalSocket)) {}

bool JournalLogSink::usesJournal() const {
#ifdef PANECAST_HAVE_JOURNAL
    // Looked up for every record: the journal sends nowhere, and says nothing, once its socket is
    // gone, and a restarted journal comes back under the same path.
    struct stat st {};
    return ::stat(journalSocket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
#else
    return false;
#endif
}

void JournalLogSink::write(const LogRecord& record) {
#ifdef PANECAST_HAVE_JOURNAL
    if (usesJournal()) {
        const int priority = record.level == LogLevel::error ? 3 : 5;  // LOG_ERR, LOG_NOTICE
        const int rc = sd_journal_send("MESSAGE=%s", record.text.c_str(), "PRIORITY=%d", priority,
                                       "SYSLOG_IDENTIFIER=panecast", "PANECAST_SUBSYSTEM=%s",
                                       record.subsystem.c_str(), "PANECAST_CATEGORY=%s", record.category.c_str(),
                                       nullptr);
        if (rc >= 0) return;
        // Refused by the journal: the line still goes somewhere.
    }
#endif
    stderr_.write(record);
}

void JournalLogSink::writePlain(const std::string& line) { stderr_.writePlain(line); }

}  // namespace panecast
