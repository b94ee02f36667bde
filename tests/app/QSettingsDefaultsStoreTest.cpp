/*
 * Runs the settings store against real files in a temporary configuration folder. Values go in
 * through the store and are checked through a second store, a separate QSettings or the raw bytes,
 * so that the store's own memory cannot hide a failed save. Other tests put damaged, unreadable or
 * unusual files in place and check three things: what the store answers, what it leaves or copies
 * on disk, and how often it logs. Child processes serve where a test has to give up root or kill a
 * writer.
 */
#include "app/QSettingsDefaultsStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "model/AppSettings.h"
#include "support/Log.h"

namespace panecast {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class QSettingsDefaultsStoreTest : public testing::Test {
protected:
    // Points XDG_CONFIG_HOME into the temporary folder, so that the tests never touch the user's
    // own settings. The path is asked for only after that, because it is derived from the
    // variable.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        savedXdg = qgetenv("XDG_CONFIG_HOME");
        // qgetenv gives an empty value for an unset variable as well, so whether it was set is
        // remembered separately and TearDown can unset it again.
        hadXdg = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        savedHome = qgetenv("HOME");
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
        path = QSettingsDefaultsStore::standardPath();
        setLogSink(log);
    }
    void TearDown() override {
        setLogSink(nullptr);
        if (hadXdg) qputenv("XDG_CONFIG_HOME", savedXdg);
        else qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", savedHome);
    }

    QByteArray fileText(const QString& p) const {
        QFile f(p);
        // A text of its own for failure keeps an unreadable file from passing for an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    void writeFile(const QString& p, const QByteArray& content) {
        // Opening a file for writing does not create its folders.
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    // The captured plain lines that contain the text; tests count them to show that a problem is
    // reported just once.
    std::vector<std::string> linesMentioning(const std::string& what) const {
        std::vector<std::string> out;
        for (auto& l : log->plainLines())
            if (l.find(what) != std::string::npos) out.push_back(l);
        return out;
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    QByteArray savedXdg, savedHome;
    bool hadXdg = false;
};

TEST_F(QSettingsDefaultsStoreTest, theFileLivesInTheXdgConfigFolderElseInHomeConfig) {
    EXPECT_EQ(path, dir.filePath("config/panecast/panecast.conf"));
    qputenv("HOME", dir.filePath("home").toUtf8());
    // An empty or relative XDG_CONFIG_HOME counts as unset, and the folder under HOME is used.
    for (const char* xdg : {"", "relative/config"}) {
        qputenv("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(QSettingsDefaultsStore::standardPath(), dir.filePath("home/.config/panecast/panecast.conf")) << xdg;
    }
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(QSettingsDefaultsStore::standardPath(), dir.filePath("home/.config/panecast/panecast.conf"));
}

TEST_F(QSettingsDefaultsStoreTest, everyValueIsOnDiskWhenTheSetterReturnsAndReadsBackTheSame) {
    // Picked to collide with the file format: separators, outer blanks, the @ that QSettings puts
    // before typed values, line breaks, a word that looks like a boolean and a text that looks
    // like a section header.
    const std::vector<std::string> strings = {"focusedApp", "", "a,b;c", " padded ", "@ByteArray(x)", "@", "日本語",
                                              "quote \" and back\\slash", "two\nlines", "true", "[General]"};
    // Both ends of the 64-bit range, which a detour through a double or an int would damage.
    const std::vector<std::int64_t> integers = {0, 30, -5, INT64_MAX, INT64_MIN};
    const std::vector<std::vector<std::uint8_t>> datas = {
        bytes(R"([{"display":{"_0":1}},{"window":{"_0":4711}}])"), bytes(""), bytes("semi;colon,comma \"q\" 日本"),
        {0x00, 0xff, '\n', '\r', '\\', '"', ')', 0x7f}};
    {
        QSettingsDefaultsStore store;
        EXPECT_EQ(store.path(), path);
        for (std::size_t i = 0; i < strings.size(); ++i) {
            store.setString("panecast.s" + std::to_string(i), strings[i]);
            // On disk at once: a fresh read of the file, not of this store's memory, has it.
            QSettings fresh(path, QSettings::IniFormat);
            EXPECT_EQ(fresh.value(QString::fromStdString("panecast.s" + std::to_string(i))).toString().toStdString(),
                      strings[i]);
        }
        for (std::size_t i = 0; i < integers.size(); ++i) store.setInteger("panecast.i" + std::to_string(i), integers[i]);
        store.setBoolean("panecast.yes", true);
        store.setBoolean("panecast.no", false);
        for (std::size_t i = 0; i < datas.size(); ++i) store.setData("panecast.d" + std::to_string(i), datas[i]);
        EXPECT_TRUE(store.isSaved());
    }
    // The first store is gone by now, so everything this one returns has come from the file.
    QSettingsDefaultsStore reread;
    for (std::size_t i = 0; i < strings.size(); ++i)
        EXPECT_EQ(reread.string("panecast.s" + std::to_string(i)), strings[i]) << i;
    for (std::size_t i = 0; i < integers.size(); ++i)
        EXPECT_EQ(reread.integer("panecast.i" + std::to_string(i)), integers[i]) << i;
    EXPECT_EQ(reread.boolean("panecast.yes"), true);
    EXPECT_EQ(reread.boolean("panecast.no"), false);
    for (std::size_t i = 0; i < datas.size(); ++i) EXPECT_EQ(reread.data("panecast.d" + std::to_string(i)), datas[i]) << i;

    // A value of another type, or a missing key, reads as nothing.
    EXPECT_EQ(reread.integer("panecast.s0"), std::nullopt);
    // Types are not converted: panecast.i1 holds 30 and does not read as true.
    EXPECT_EQ(reread.boolean("panecast.i1"), std::nullopt);
    EXPECT_EQ(reread.string("panecast.d0"), std::nullopt);
    EXPECT_EQ(reread.data("panecast.s0"), std::nullopt);
    EXPECT_EQ(reread.string("panecast.missing"), std::nullopt);
    EXPECT_TRUE(log->plainLines().empty());
}

TEST_F(QSettingsDefaultsStoreTest, dottedKeysStayFlatInTheFileAndKeepTheirCase) {
    {
        AppSettings settings(std::make_shared<QSettingsDefaultsStore>());
        settings.setFollowMode(FollowMode::focusedApp);
        settings.setTargetFPS(45);
        settings.setAlwaysOnTop(true);
        settings.toggleManualSource(CaptureSource::display(1), std::nullopt);
    }
    const QByteArray text = fileText(path);
    // QSettings writes keys that have no group under [General]. A dot, unlike a slash, opens no
    // group.
    EXPECT_TRUE(text.startsWith("[General]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\npanecast.followMode=focusedApp\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\npanecast.targetFPS=45\n"));
    EXPECT_TRUE(text.contains("\npanecast.alwaysOnTop=true\n"));
    // The quotes of the JSON are escaped, so that reading the INI line does not take them for its
    // own quoting.
    EXPECT_TRUE(text.contains("\npanecast.manualSources=@ByteArray([{\\\"display\\\":{\\\"_0\\\":1}}])\n"));
    // The first header has no line break before it, so this pattern finds further sections only.
    EXPECT_EQ(text.count("\n["), 0) << "no further sections";

    AppSettings reloaded(std::make_shared<QSettingsDefaultsStore>());
    EXPECT_EQ(reloaded.followMode().value(), FollowMode::focusedApp);
    EXPECT_EQ(reloaded.targetFPS().value(), 45);
    EXPECT_TRUE(reloaded.alwaysOnTop().value());
    EXPECT_EQ(reloaded.manualSources().value(), std::vector<CaptureSource>{CaptureSource::display(1)});
}

TEST_F(QSettingsDefaultsStoreTest, otherEntriesOfTheFileSurviveOurWrites) {
    writeFile(path, "[General]\nother.tool=keep me\npanecast.targetFPS=25\n\n[Window]\ngeometry=10 20\n");
    QSettingsDefaultsStore store;
    EXPECT_EQ(store.integer("panecast.targetFPS"), 25);
    // Rewrites a file that also holds a foreign key and a foreign section; both have to come
    // through.
    store.setInteger("panecast.targetFPS", 50);
    QSettings fresh(path, QSettings::IniFormat);
    EXPECT_EQ(fresh.value("other.tool").toString(), "keep me");
    EXPECT_EQ(fresh.value("Window/geometry").toString(), "10 20");
    EXPECT_EQ(fresh.value("panecast.targetFPS").toString(), "50");
    EXPECT_FALSE(QFile::exists(store.backupPath()));
}

TEST_F(QSettingsDefaultsStoreTest, aFileWithLinesARewriteWouldDropIsCopiedAsideBeforeTheFirstWrite) {
    // Each can be loaded, but holds something a rewrite would lose, down to a comment or a
    // duplicate key. The last one contains a zero byte, so its length is given: 10 for the header
    // line, 22 for the value line and 12 for the rest make 44.
    const QByteArray damaged[] = {
        "[General]\npanecast.targetFPS=25\nthis line is junk\n",
        "[General\npanecast.targetFPS=25\n",
        "; a comment the user wrote\n[General]\npanecast.targetFPS=25\n",
        "[General]\npanecast.targetFPS=25 ; trailing note\n",
        "[General]\npanecast.targetFPS=20\npanecast.targetFPS=25\n",
        QByteArray("[General]\npanecast.targetFPS=25\n\xff\xfe\x00\x01 binary\n", 44),
    };
    for (const QByteArray& content : damaged) {
        SCOPED_TRACE(content.toStdString());
        // The copy from the previous round must go, or it could pass for this round's.
        QFile::remove(path + ".bad");
        log->clear();
        writeFile(path, content);
        const QByteArray original = fileText(path);

        QSettingsDefaultsStore store;  // loading never fails
        EXPECT_FALSE(QFile::exists(store.backupPath())) << "nothing is copied until a write";
        store.setBoolean("panecast.autoStart", true);
        EXPECT_EQ(fileText(store.backupPath()), original);
        EXPECT_EQ(linesMentioning("panecast.conf.bad").size(), 1u);
        EXPECT_TRUE(store.isSaved());

        // The rewritten file is clean, so a later write keeps the copy as it is.
        writeFile(store.backupPath(), "marker");
        store.setBoolean("panecast.autoStart", false);
        // The marker would be gone if the second write had made another copy.
        EXPECT_EQ(fileText(store.backupPath()), "marker");
        QSettings fresh(path, QSettings::IniFormat);
        EXPECT_EQ(fresh.status(), QSettings::NoError);
        EXPECT_EQ(fresh.value("panecast.autoStart").toString(), "false");
    }
}

TEST_F(QSettingsDefaultsStoreTest, aCleanFileIsNeverCopiedAside) {
    // Odd but without loss: a semicolon inside quotes starts no comment, and CRLF line ends or a
    // second section are no damage.
    const char* clean[] = {"", "\n\n", "[General]\npanecast.s=\"x;y\"\n", "[General]\r\npanecast.a=1\r\n[Other]\na=1\n",
                           "[General]\n=a value without a key is kept\n"};
    for (const char* content : clean) {
        writeFile(path, content);
        QSettingsDefaultsStore store;
        store.setInteger("panecast.targetFPS", 30);
        EXPECT_FALSE(QFile::exists(store.backupPath())) << content;
    }
    EXPECT_TRUE(log->plainLines().empty());
}

TEST_F(QSettingsDefaultsStoreTest, aFileThatCannotBeReadKeepsChangesInMemoryAndSaysSoOnce) {
    QDir().mkpath(path);  // a folder where the file should be: it cannot be read as a file
    QSettingsDefaultsStore store;
    EXPECT_FALSE(store.isSaved());
    store.setInteger("panecast.targetFPS", 45);
    store.setData("panecast.manualSources", bytes("[]"));
    // The getters answer from memory although nothing has reached the disk.
    EXPECT_EQ(store.integer("panecast.targetFPS"), 45);
    EXPECT_EQ(store.data("panecast.manualSources"), bytes("[]"));
    auto lines = linesMentioning("cannot be saved");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path.toStdString()), std::string::npos) << lines[0];
    EXPECT_EQ(log->plainLines().size(), 1u);
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST_F(QSettingsDefaultsStoreTest, changesThatCouldNotBeSavedAreSavedWithTheNextWriteThatCan) {
    // With a plain file in its place the folder cannot be created, so every write fails until that
    // file is removed.
    writeFile(dir.filePath("config/panecast"), "a file where the folder should be");
    QSettingsDefaultsStore store;
    store.setString("panecast.followMode", "manual");
    store.setInteger("panecast.targetFPS", 15);
    store.setBoolean("panecast.autoStart", true);
    EXPECT_FALSE(store.isSaved());
    EXPECT_EQ(store.string("panecast.followMode"), "manual");
    ASSERT_EQ(linesMentioning("cannot be saved").size(), 1u);
    EXPECT_NE(log->plainLines()[0].find(path.toStdString()), std::string::npos);

    ASSERT_TRUE(QFile::remove(dir.filePath("config/panecast")));
    // This one write also has to carry the three earlier changes, which the second store then
    // finds on disk.
    store.setBoolean("panecast.hideOutputWindow", true);
    EXPECT_TRUE(store.isSaved());
    QSettingsDefaultsStore reread;
    EXPECT_EQ(reread.string("panecast.followMode"), "manual");
    EXPECT_EQ(reread.integer("panecast.targetFPS"), 15);
    EXPECT_EQ(reread.boolean("panecast.autoStart"), true);
    EXPECT_EQ(reread.boolean("panecast.hideOutputWindow"), true);
    // Saving again after a failure adds no line to the log.
    EXPECT_EQ(log->plainLines().size(), 1u);
}

TEST_F(QSettingsDefaultsStoreTest, filesWithoutPermissionAreLeftAloneAndChangesStayInMemory) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    writeFile(path, "[General]\npanecast.targetFPS=25\n");
    const QString folder = QFileInfo(path).absolutePath();
    QFile::setPermissions(path, QFileDevice::ReadOwner);
    // The folder loses its write permission too, so the file can neither be written in place nor
    // replaced by a new one.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    {
        QSettingsDefaultsStore store;
        EXPECT_EQ(store.integer("panecast.targetFPS"), 25);
        store.setInteger("panecast.targetFPS", 60);
        store.setInteger("panecast.targetFPS", 50);
        EXPECT_EQ(store.integer("panecast.targetFPS"), 50);
        EXPECT_FALSE(store.isSaved());
        EXPECT_EQ(linesMentioning("cannot be saved").size(), 1u);
    }
    // Sets write permission alone, which takes reading away: the next store fails already at load
    // and reports it without any setter being called.
    QFile::setPermissions(path, QFileDevice::WriteOwner);
    {
        log->clear();
        QSettingsDefaultsStore store;
        EXPECT_FALSE(store.isSaved());
        EXPECT_EQ(linesMentioning("cannot be saved").size(), 1u);
    }
    // Permissions are given back so that the file can be read here and the temporary folder
    // removed afterwards.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(fileText(path), "[General]\npanecast.targetFPS=25\n");
}

// The launch writes values derived from the defaults (no ticked windows, the default shortcut
// map); while the file is unknown they must not go over it once it can be read.
TEST_F(QSettingsDefaultsStoreTest, aFileUnreadableAtLaunchKeepsItsValuesAndGetsOnlyTheUsersChangesOnceReadable) {
    const QByteArray sources = R"([{"display":{"_0":7}}])";
    const QByteArray bindings = R"({"startStop":{"keyCode":122,"modifiers":2048,"characters":"F1"}})";
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // The values reach the disk when this object is destroyed at the end of the block.
        QSettings stored(path, QSettings::IniFormat);
        stored.setValue("panecast.followMode", "manual");
        stored.setValue("panecast.manualSources", sources);
        stored.setValue("panecast.shortcutBindings", bindings);
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // Permissions do not bind the superuser: the store then runs as nobody, in a child.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user nobody to run the store as";
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        // A temporary folder is open to its owner only, so the other user needs these modes to get
        // through to the file.
        for (const QString& d : {dir.path(), dir.filePath("config")}) ASSERT_EQ(::chmod(QFile::encodeName(d), 0755), 0);
        // The other user must own the folder to create files in it, and own the file to change its
        // mode later.
        ASSERT_EQ(::chown(folder.constData(), uid, gid), 0);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid), 0);
    }
    // With mode 0 even the owner cannot read the file, yet the owner may still give the permission
    // back, as the child does halfway.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);

    // The child can drop root for good without affecting the test process. Its failures cannot
    // reach the parent as test assertions, so each step has an exit status of its own from 20 to
    // 25.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is no longer root's, the process may not
        // change it.
        if (::getuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(20);
        setLogSink(nullptr);
        QSettingsDefaultsStore store(path);
        if (store.isSaved() || store.string("panecast.followMode")) ::_exit(21);
        // These two come before markLaunchFinished() and so count as values derived at launch.
        // They must give way to the stored ones when the file becomes readable.
        store.setData("panecast.manualSources", bytes("[]"));
        store.setData("panecast.shortcutBindings", bytes("{}"));
        store.markLaunchFinished();
        store.setBoolean("panecast.hideOutputWindow", true);  // a change while the file is unknown
        if (store.isSaved()) ::_exit(22);
        if (::chmod(QFile::encodeName(path).constData(), 0644) != 0) ::_exit(23);
        // The first write after the file opens up: the store has to take in the file's values, add
        // the change held in memory and save both.
        store.setInteger("panecast.targetFPS", 15);  // and one once it can be read
        if (!store.isSaved()) ::_exit(24);
        if (store.string("panecast.followMode") != "manual") ::_exit(25);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the store as another user failed at step " << WEXITSTATUS(status);

    QSettings fresh(path, QSettings::IniFormat);
    // The launch values are gone and the stored ones remain, while both later changes are in the
    // file.
    EXPECT_EQ(fresh.value("panecast.followMode").toString(), "manual");
    EXPECT_EQ(fresh.value("panecast.manualSources").toByteArray(), sources);
    EXPECT_EQ(fresh.value("panecast.shortcutBindings").toByteArray(), bindings);
    EXPECT_EQ(fresh.value("panecast.hideOutputWindow").toString(), "true");
    EXPECT_EQ(fresh.value("panecast.targetFPS").toString(), "15");
}

// A hand edit that is a fine INI line but no longer JSON (the quotes went unescaped) loads as the
// default; the file is kept as it was before that key is written over.
TEST_F(QSettingsDefaultsStoreTest, aValueTheSettingsCannotDecodeIsKeptAsideBeforeItIsWrittenOver) {
    // Reading treats the bare quotes as INI quoting and drops them, so the settings get
    // [{display:{_0:7}}], which is not JSON.
    const QByteArray handEdited =
        "[General]\npanecast.followMode=manual\npanecast.manualSources=@ByteArray([{\"display\":{\"_0\":7}}])\n";
    writeFile(path, handEdited);
    {
        // Shared with the settings, so that the test can still ask the store for its backup path.
        auto store = std::make_shared<QSettingsDefaultsStore>();
        AppSettings settings(store);
        EXPECT_TRUE(settings.manualSources().value().empty());
        EXPECT_FALSE(QFile::exists(store->backupPath()));
        // The first write to the undecodable key; the copy must hold the file as it was before.
        settings.discardPersistedManualWindowsForNewProcess();  // what every launch writes
        EXPECT_EQ(fileText(store->backupPath()), handEdited);
        auto lines = linesMentioning("panecast.conf.bad");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("panecast.manualSources"), std::string::npos) << lines[0];
        // An ordinary write afterwards adds no second line, as the count below shows.
        settings.setAutoStart(true);
    }
    EXPECT_EQ(log->plainLines().size(), 1u);
    AppSettings reloaded(std::make_shared<QSettingsDefaultsStore>());
    EXPECT_EQ(reloaded.followMode().value(), FollowMode::manual);
    EXPECT_TRUE(reloaded.autoStart().value());
}

// A FIFO would block the open until a writer came, a device would stream without end, a huge file
// would take seconds and hundreds of megabytes: none is read, each is moved aside and the
// defaults apply.
TEST_F(QSettingsDefaultsStoreTest, aFifoADeviceOrAHugeFileInPlaceOfTheFileIsMovedAsideUnreadAndTheDefaultsApply) {
    // One kind of obstacle: plant puts it where the settings file belongs, checkKept proves that
    // the same thing now sits under the backup name, and said is the reason the log must give.
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> checkKept;
        const char* said;
    };
    const QByteArray name = QFile::encodeName(path);
    const QByteArray backup = name + ".bad";
    // The huge file is 37 bytes over the limit: 10 for the header line and 27 for the value line,
    // before maxFileSize bytes of filler. Its followMode must not show up later, which proves that
    // it was not read.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.constData(), 0600), 0); },
         [&] {
             struct stat st {};
             ASSERT_EQ(::lstat(backup.constData(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
         },
         "is a FIFO"},
        {"a link to a device", [&] { ASSERT_EQ(::symlink("/dev/zero", name.constData()), 0); },
         [&] { EXPECT_EQ(std::filesystem::read_symlink(backup.toStdString()), "/dev/zero"); }, "is a device"},
        {"a file over 1 MiB",
         [&] { writeFile(path, "[General]\npanecast.followMode=manual\n" + QByteArray(QSettingsDefaultsStore::maxFileSize, 'x')); },
         [&] { EXPECT_EQ(QFileInfo(QString::fromUtf8(backup)).size(), QSettingsDefaultsStore::maxFileSize + 37); },
         "is larger than 1 MiB"},
    };
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        QFile::remove(path);
        ::unlink(backup.constData());
        c.plant();

        // Should the open block after all, a late writer releases it so that the test can fail.
        std::mutex mutex;
        std::condition_variable cv;
        bool created = false, released = false;
        // Opening a FIFO for reading blocks until a writer opens it. If the store is not built
        // within 30 seconds, this thread becomes that writer, so the test ends with a failure
        // instead of hanging.
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return created; })) return;
            released = true;
            const int fd = ::open(name.constData(), O_WRONLY);
            if (fd >= 0) ::close(fd);
        });
        auto store = std::make_unique<QSettingsDefaultsStore>();
        {
            // Set under the lock the watchdog waits with, so that the change cannot slip in
            // between its check and its sleep.
            std::lock_guard lock(mutex);
            created = true;
        }
        cv.notify_all();
        // After the join nothing else touches released, so it can be read without the lock.
        watchdog.join();
        ASSERT_FALSE(released) << "opening the settings blocked";

        EXPECT_EQ(store->string("panecast.followMode"), std::nullopt);
        auto lines = linesMentioning(c.said);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("the defaults apply"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(backup.toStdString()), std::string::npos) << lines[0];
        c.checkKept();

        store->setInteger("panecast.targetFPS", 24);
        EXPECT_TRUE(store->isSaved());
        // isFile() follows links, so a link has to be ruled out separately.
        EXPECT_TRUE(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        // The exact text shows that nothing from the moved entry was merged in.
        EXPECT_EQ(fileText(path), "[General]\npanecast.targetFPS=24\n");
        EXPECT_EQ(log->plainLines().size(), 1u);
    }
}

// A writer killed at any moment leaves the old file or the new one, never a torn one.
TEST_F(QSettingsDefaultsStoreTest, aWriterKilledMidWriteLeavesAWholeFile) {
    // Large enough for a write to take noticeable time, so that a kill has a chance to fall inside
    // one.
    constexpr qsizetype kSize = 256 * 1024;
    // A fixed seed gives the same sequence of pauses in each run.
    std::mt19937 random(12345);
    // One write of this size takes from a few to a hundred milliseconds on a loaded machine under
    // the sanitizers: the kills fall anywhere in the first few.
    std::uniform_int_distribution<int> pause(1, 150);
    int sawValue = 0;
    for (int round = 0; round < 15; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QSettingsDefaultsStore store;
            // Never ends by itself; only the parent's signal stops the child.
            for (std::uint8_t fill = 0;; ++fill) {
                // Each value is one letter repeated, and the next write uses the next letter. A
                // mix of two writes shows as differing letters, a cut one as a wrong size.
                std::vector<std::uint8_t> value(kSize, static_cast<std::uint8_t>('a' + fill % 26));
                store.setData("panecast.manualSources", value);
                store.setInteger("panecast.targetFPS", fill);
            }
        }
        ::usleep(static_cast<useconds_t>(pause(random) * 1000));
        ::kill(child, SIGKILL);
        // The child is reaped before the file is read, so nothing is writing to it any more.
        int status = 0;
        ::waitpid(child, &status, 0);

        QSettings fresh(path, QSettings::IniFormat);
        ASSERT_EQ(fresh.status(), QSettings::NoError) << "round " << round;
        QVariant v = fresh.value("panecast.manualSources");
        // No value has been saved yet, so this round has nothing to check. Later rounds start from
        // the file the earlier ones left.
        if (!v.isValid()) continue;  // killed before the first write
        ASSERT_EQ(v.typeId(), QMetaType::QByteArray) << "round " << round;
        const QByteArray data = v.toByteArray();
        ASSERT_EQ(data.size(), kSize) << "round " << round;
        ASSERT_EQ(data.count(data[0]), kSize) << "round " << round;
        ++sawValue;
    }
    // Without this the test could pass with every round skipped.
    EXPECT_GT(sawValue, 0);
}

}  // namespace
}  // namespace panecast
