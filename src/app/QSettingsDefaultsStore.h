#pragma once
// The persistent defaults store: an INI file read with QSettings, by default at
// $XDG_CONFIG_HOME/panecast/panecast.conf (else ~/.config/panecast/panecast.conf).
//
// Values are read once at creation and kept in memory; every write updates memory and is then
// saved at once (QSettings writes a whole new file and renames it over the old one, so a crash
// leaves either the old or the new file). When the file cannot be read or written, changes stay
// in memory for the run and one line on standard error says so. When the file holds lines that a
// rewrite would drop (junk, comments), a copy is kept beside it as panecast.conf.bad before it is
// first written.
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

    explicit QSettingsDefaultsStore(QString path = standardPath());

    const QString& path() const { return path_; }
    QString backupPath() const { return path_ + QStringLiteral(".bad"); }
    // False while the file could not be read, or some change is held in memory only.
    bool isSaved() const { return unsaved_.empty() && !unreadable_; }

    std::optional<std::string> string(const std::string& key) const override;
    std::optional<std::int64_t> integer(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::vector<std::uint8_t>> data(const std::string& key) const override;

    void setString(const std::string& key, const std::string& value) override;
    void setInteger(const std::string& key, std::int64_t value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setData(const std::string& key, const std::vector<std::uint8_t>& value) override;

private:
    void write(const std::string& key, QVariant value);
    // Saves every change not yet on disk; false when that failed, with the reason.
    bool save(QString& reason);
    bool keepBackupIfLossy(QString& reason);
    void reportCannotSave(const QString& reason);

    QString path_;
    std::map<std::string, QVariant> values_;
    std::set<std::string> unsaved_;
    bool unreadable_ = false;  // the file could not be read at creation and has not been saved since
    bool reported_ = false;
};

}  // namespace panecast
