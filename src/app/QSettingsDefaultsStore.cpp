#include "app/QSettingsDefaultsStore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringDecoder>

#include "support/Log.h"

namespace panecast {

namespace {

QString qKey(const std::string& key) { return QString::fromStdString(key); }

// QSettings rewrites the whole file from what it parsed, so anything it did not take in (junk
// lines, comments, a second line with the same key, bytes that are not UTF-8) would be gone
// after the first write.
bool rewriteWouldDropLines(const QByteArray& content) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString decoded = utf8(content);
    if (utf8.hasError()) return true;

    std::set<std::pair<QString, QString>> seen;
    QString section = QStringLiteral("General");
    for (const QString& raw : decoded.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) return true;
            section = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) return true;  // an empty key is kept, oddly, but a line without '=' is not
        bool quoted = false;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line[i];
            if (c == QLatin1Char('\\')) {
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = !quoted;
            } else if (c == QLatin1Char(';') && !quoted) {
                return true;  // a comment
            }
        }
        if (!seen.emplace(section, line.left(eq).trimmed()).second) return true;
    }
    return false;
}

}  // namespace

QString QSettingsDefaultsStore::standardPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are invalid by the XDG rules and are ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/panecast/panecast.conf"));
}

QSettingsDefaultsStore::QSettingsDefaultsStore(QString path) : path_(std::move(path)) {
    QSettings settings(path_, QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError) {
        // Writing would need the old contents first, so nothing can be saved until it is readable.
        unreadable_ = true;
        reportCannotSave(QStringLiteral("the file cannot be read"));
        return;
    }
    for (const QString& key : settings.allKeys()) {
        QVariant v = settings.value(key);
        // INI values come back as text or as bytes; a list arises only from a hand-edited file.
        if (v.typeId() == QMetaType::QStringList) v = v.toStringList().join(QLatin1Char(','));
        values_[key.toStdString()] = std::move(v);
    }
}

std::optional<std::string> QSettingsDefaultsStore::string(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.typeId() != QMetaType::QString) return std::nullopt;
    return it->second.toString().toStdString();
}

std::optional<std::int64_t> QSettingsDefaultsStore::integer(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.typeId() != QMetaType::QString) return std::nullopt;
    bool ok = false;
    qlonglong v = it->second.toString().trimmed().toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<bool> QSettingsDefaultsStore::boolean(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.typeId() != QMetaType::QString) return std::nullopt;
    const QString text = it->second.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1")) return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0")) return false;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> QSettingsDefaultsStore::data(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.typeId() != QMetaType::QByteArray) return std::nullopt;
    const QByteArray bytes = it->second.toByteArray();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Values are held in the form they read back from the file (text or bytes), so a value reads
// the same before and after a restart.
void QSettingsDefaultsStore::setString(const std::string& key, const std::string& value) {
    write(key, QString::fromStdString(value));
}

void QSettingsDefaultsStore::setInteger(const std::string& key, std::int64_t value) {
    write(key, QString::number(static_cast<qlonglong>(value)));
}

void QSettingsDefaultsStore::setBoolean(const std::string& key, bool value) {
    write(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void QSettingsDefaultsStore::setData(const std::string& key, const std::vector<std::uint8_t>& value) {
    write(key, QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size())));
}

void QSettingsDefaultsStore::write(const std::string& key, QVariant value) {
    values_[key] = std::move(value);
    unsaved_.insert(key);
    QString reason;
    if (!save(reason)) reportCannotSave(reason);
}

bool QSettingsDefaultsStore::save(QString& reason) {
    if (!keepBackupIfLossy(reason)) return false;
    bool statusTellsTheOutcome = true;
    {
        // A fresh QSettings each time: its status is sticky, so a long-lived one that met an
        // error once could never tell a later write's outcome.
        QSettings settings(path_, QSettings::IniFormat);
        switch (settings.status()) {
            case QSettings::NoError: break;
            case QSettings::AccessError: reason = QStringLiteral("the file cannot be read"); return false;
            case QSettings::FormatError: statusTellsTheOutcome = false; break;
        }
        for (const auto& key : unsaved_) settings.setValue(qKey(key), values_.at(key));
        settings.sync();
        if (statusTellsTheOutcome && settings.status() != QSettings::NoError) {
            reason = QStringLiteral("the file cannot be written");
            return false;
        }
    }
    if (!statusTellsTheOutcome) {
        // The old file did not parse cleanly, which hides the outcome of the write; the new file
        // parses cleanly exactly when it was written (a write that failed is retried here and
        // fails again).
        QSettings check(path_, QSettings::IniFormat);
        if (check.status() != QSettings::NoError) {
            reason = QStringLiteral("the file cannot be written");
            return false;
        }
    }
    unsaved_.clear();
    unreadable_ = false;  // the file was read again and merged with the changes
    return true;
}

bool QSettingsDefaultsStore::keepBackupIfLossy(QString& reason) {
    QFile file(path_);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return true;  // nothing to keep, or QSettings refuses
    const QByteArray content = file.readAll();
    file.close();
    if (!rewriteWouldDropLines(content)) return true;

    const QString backup = backupPath();
    QFile::remove(backup);
    if (!QFile::copy(path_, backup)) {
        reason = QStringLiteral("a copy of the damaged file could not be kept at ") + backup;
        return false;
    }
    logPlain(QStringLiteral("[panecast] settings file %1 has lines that cannot be read; the original is kept at %2")
                 .arg(path_, backup)
                 .toStdString());
    return true;
}

void QSettingsDefaultsStore::reportCannotSave(const QString& reason) {
    if (reported_) return;
    reported_ = true;
    logPlain(QStringLiteral("[panecast] settings cannot be saved to %1 (%2); changes are kept for this run only")
                 .arg(path_, reason)
                 .toStdString());
}

}  // namespace panecast
