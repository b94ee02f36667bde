#pragma once
// The persistent defaults store: an INI file read with QSettings, by default at
// $XDG_CONFIG_HOME/panecast/panecast.conf (else ~/.config/panecast/panecast.conf).
//
// Values are read once at creation and kept in memory; every write updates memory and is then
// saved at once (QSettings writes a whole new file and renames it over the old one, so a crash
// leaves either the old or the new file). When the file cannot be read or written, changes stay
// in memory for the run and one line on standard error says so. When the file holds lines that a
// rewrite would drop (junk, comments) or a value the settings could not decode, a copy is kept
// beside it as panecast.conf.bad before it is first written.
//
// Only a regular file of at most maxFileSize bytes is read, and opening it never blocks. Anything
// else in its place (a FIFO, a device, a huge file) is moved aside to panecast.conf.bad at
// creation, and the defaults apply.
//
// A file that cannot be read is never written over: what the launch writes (values derived from
// the defaults that stand in for it) stays in memory, and once the file can be read again it is
// read afresh and only the changes made after markLaunchFinished() are laid over it.
//
// Keys are plain names such as "panecast.followMode"; a '/' or '\' in a key would make a group.
// Main thread only.

#include <map>
#include <set>
#include <string>

#include <QString>
#include <QVariant>

#include "model/DefaultsStore.h"

namespace panecast {

class QSettingsDefaultsStore final : public DefaultsStore {
public:
    // $XDG_CONFIG_HOME/panecast/panecast.conf when XDG_CONFIG_HOME is an absolute path, else
    // ~/.config/panecast/panecast.conf.
    static QString standardPath();

    static constexpr qint64 maxFileSize = 1024 * 1024;  // 1 MiB, as the messages say

    explicit QSettingsDefaultsStore(QString path = standardPath());

    const QString& path() const { return path_; }
    QString backupPath() const { return path_ + QStringLiteral(".bad"); }
    // False while the file could not be read, or some change is held in memory only.
    bool isSaved() const { return unsaved_.empty() && !unreadable_; }
    // Writes from here on are the user's changes; those before it restate what the launch
    // derived from what it read.
    void markLaunchFinished() { launchFinished_ = true; }

    std::optional<std::string> string(const std::string& key) const override;
    std::optional<std::int64_t> integer(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::vector<std::uint8_t>> data(const std::string& key) const override;

    void setString(const std::string& key, const std::string& value) override;
    void setInteger(const std::string& key, std::int64_t value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setData(const std::string& key, const std::vector<std::uint8_t>& value) override;
    void reportUnreadableValue(const std::string& key) override;

private:
    struct FileState;

    void load();
    void write(const std::string& key, QVariant value);
    // Saves every change not yet on disk; false when that failed, with the reason.
    bool save(QString& reason);
    bool keepBackupIfDamaged(const QByteArray& content, QString& reason);
    // Moves what stands where the file should be (not a regular file, or too large) aside.
    bool moveAside(const FileState& file, QString& reason);
    void reportCannotSave(const QString& reason);

    QString path_;
    std::map<std::string, QVariant> values_;
    std::set<std::string> unsaved_;
    std::set<std::string> unreadableValues_;  // reported by the reader, not yet kept aside
    bool unreadable_ = false;  // the file could not be read at creation and has not been saved since
    bool launchFinished_ = false;
    bool reported_ = false;
};

}  // namespace panecast
