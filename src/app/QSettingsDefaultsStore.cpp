#include "app/QSettingsDefaultsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringDecoder>
#include <QStringList>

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

const char* kindOfFile(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

// What stands at the file's path, read without ever blocking: a FIFO opened for reading waits for
// a writer, and a device can stream without end, so only a regular file of a sane size is read.
struct QSettingsDefaultsStore::FileState {
    enum class Kind { missing, readable, unreadable, unfit } kind = Kind::missing;
    QByteArray content;  // readable
    QString why;         // unfit: "is a FIFO", "is larger than 1 MiB"

    static FileState inspect(const QString& path) {
        FileState state;
        const QByteArray name = QFile::encodeName(path);
        auto unfit = [&](QString why) {
            state.kind = Kind::unfit;
            state.why = std::move(why);
            return state;
        };
        auto tooLarge = [&] { return unfit(QStringLiteral("is larger than 1 MiB")); };
        struct stat st {};
        if (::stat(name.constData(), &st) != 0) {
            // ENOTDIR: a file stands where a folder on the way should be, so there is no file.
            state.kind = errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::unreadable;
            return state;
        }
        // A folder is nothing a hand edit or a program makes by mistake: left alone, not moved.
        if (S_ISDIR(st.st_mode)) {
            state.kind = Kind::unreadable;
            return state;
        }
        if (!S_ISREG(st.st_mode)) return unfit(QStringLiteral("is ") + QLatin1String(kindOfFile(st.st_mode)));
        if (st.st_size > maxFileSize) return tooLarge();

        const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            state.kind = errno == ENOENT ? Kind::missing : Kind::unreadable;
            return state;
        }
        // Looked at again through the descriptor: the name may have been replaced meanwhile.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return unfit(QStringLiteral("is ") + QLatin1String(kindOfFile(st.st_mode)));
        }
        QByteArray content;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                state.kind = Kind::unreadable;
                return state;
            }
            if (n == 0) break;
            content.append(buffer, n);
            if (content.size() > maxFileSize) {
                ::close(fd);
                return tooLarge();
            }
        }
        ::close(fd);
        state.kind = Kind::readable;
        state.content = std::move(content);
        return state;
    }
};

QString QSettingsDefaultsStore::standardPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are invalid by the XDG rules and are ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/panecast/panecast.conf"));
}

QSettingsDefaultsStore::QSettingsDefaultsStore(QString path) : path_(std::move(path)) {
    const FileState file = FileState::inspect(path_);
    switch (file.kind) {
        case FileState::Kind::missing: return;
        case FileState::Kind::readable: break;
        case FileState::Kind::unreadable:
            // Writing would need the old contents first, so nothing can be saved until it is readable.
            unreadable_ = true;
            reportCannotSave(QStringLiteral("the file cannot be read"));
            return;
        case FileState::Kind::unfit: {
            QString reason;
            if (!moveAside(file, reason)) {
                unreadable_ = true;
                reportCannotSave(reason);
            }
            return;
        }
    }
    load();
}

void QSettingsDefaultsStore::load() {
    QSettings settings(path_, QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError) {
        unreadable_ = true;
        reportCannotSave(QStringLiteral("the file cannot be read"));
        return;
    }
    values_.clear();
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

void QSettingsDefaultsStore::reportUnreadableValue(const std::string& key) { unreadableValues_.insert(key); }

void QSettingsDefaultsStore::write(const std::string& key, QVariant value) {
    values_[key] = std::move(value);
    // While the file is unknown, what the launch writes was derived from the defaults standing in
    // for it (the emptied manual windows, the shortcut map): laid over the file once it can be
    // read, it would replace what the user had stored there.
    if (unreadable_ && !launchFinished_) return;
    unsaved_.insert(key);
    QString reason;
    if (!save(reason)) reportCannotSave(reason);
}

bool QSettingsDefaultsStore::save(QString& reason) {
    const FileState file = FileState::inspect(path_);
    switch (file.kind) {
        case FileState::Kind::missing: break;
        case FileState::Kind::unreadable: reason = QStringLiteral("the file cannot be read"); return false;
        case FileState::Kind::unfit:
            if (!moveAside(file, reason)) return false;
            break;
        case FileState::Kind::readable:
            if (!keepBackupIfDamaged(file.content, reason)) return false;
            break;
    }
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
    if (unreadable_) {
        // The file was read again and merged with this run's changes: it is what the store holds now.
        unreadable_ = false;
        load();
    }
    return true;
}

bool QSettingsDefaultsStore::keepBackupIfDamaged(const QByteArray& content, QString& reason) {
    QString damage;
    if (rewriteWouldDropLines(content)) {
        damage = QStringLiteral("has lines that cannot be read");
    } else if (!unreadableValues_.empty()) {
        QStringList keys;
        for (const auto& key : unreadableValues_) keys << qKey(key);
        damage = QStringLiteral("has values that cannot be read (%1)").arg(keys.join(QStringLiteral(", ")));
    } else {
        return true;
    }

    const QString backup = backupPath();
    QFile::remove(backup);
    if (!QFile::copy(path_, backup)) {
        reason = QStringLiteral("a copy of the damaged file could not be kept at ") + backup;
        return false;
    }
    unreadableValues_.clear();
    logPlain(QStringLiteral("[panecast] settings file %1 %2; the original is kept at %3")
                 .arg(path_, damage, backup)
                 .toStdString());
    return true;
}

bool QSettingsDefaultsStore::moveAside(const FileState& file, QString& reason) {
    // A rename moves the name only: a FIFO is not opened, a link's target is not touched.
    const QString backup = backupPath();
    if (std::rename(QFile::encodeName(path_).constData(), QFile::encodeName(backup).constData()) != 0) {
        reason = QStringLiteral("the file %1 and cannot be moved aside").arg(file.why);
        return false;
    }
    logPlain(QStringLiteral("[panecast] settings file %1 %2; the defaults apply, and it is kept at %3")
                 .arg(path_, file.why, backup)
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
