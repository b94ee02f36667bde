/*
 * Decides whether this launch may run or must give way to an instance that already does. With a
 * session bus, owning a bus name is the claim, and a launch that finds the name taken calls
 * Activate on its owner. Without one, an flock on a file named after the X server is the claim,
 * and a local socket beside it carries one-line requests to the holder. The holder listens only
 * after it has the lock, so askWithoutBus tests the lock first and then keeps trying the socket
 * for a while. Both routes retry when the other instance ends midway.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/ControlAdaptor.h"

namespace panecast {

namespace {

// One budget for the whole retry loop in claimOnBus, not for each call: if the first call takes 12
// s and the owner then vanishes, the next may block for at most about 18 s.
constexpr int kActivateTimeoutMs = 30000;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Either error means nobody owned the name when the call arrived, which claimOnBus treats as a
// reason to try for the name again.
bool ownerIsGone(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

}  // namespace

// A display that names a server overrides the session-wide request, so sessionWide_ and server_
// are never both set. sessionWide_ calls xServerIdentity itself instead of reading server_, so the
// result does not hang on the order in which the members are declared.
SingleInstance::SingleInstance(const std::string& display, bool sessionWide)
    : display_(display), sessionWide_(sessionWide && !xServerIdentity(display)), server_(xServerIdentity(display)) {}

SingleInstance::~SingleInstance() {
    // Closing the descriptor releases the flock. The lock file stays on disk, which does no harm
    // because the lock counts, not the file's existence.
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::string SingleInstance::alreadyRunning() const {
    if (sessionWide_) return "panecast: Panecast is already running in this session";
    return "panecast: Panecast is already running on display " + (server_ ? server_->text() : display_);
}

SingleInstance::Claim SingleInstance::claim(ControlAdaptor& control, std::ostream& err) {
    // A DISPLAY that names no server fails at the X connection right after, with its own message.
    if (sessionWide_ && QDBusConnection::sessionBus().isConnected()) return claimOnBus(control, err);
    // Without a server there is no key to name a lock after, so the launch goes on with no name or
    // lock held.
    if (!server_) return Claim::ours;
    if (QDBusConnection::sessionBus().isConnected()) return claimOnBus(control, err);
    return claimWithLock(control, err);
}

SingleInstance::Claim SingleInstance::claimOnBus(ControlAdaptor& control, std::ostream& err) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* busInterface = bus.interface();
    // The object is there before the name, so whoever finds the name finds the object too.
    if (!busInterface || !control.exportOn(bus)) {
        err << "panecast: cannot put the control object on the session bus: "
            << bus.lastError().message().toStdString() << "\n";
        return Claim::failed;
    }
    const QString name = server_ ? q(server_->serviceName()) : QString::fromLatin1(kControlServiceName);
    // The owner may be ending just now: then the name is free a moment later.
    const QDeadlineTimer deadline(kActivateTimeoutMs);
    while (true) {
        // Not queueing makes a taken name come back at once as a different reply, which leads to
        // the Activate call below.
        auto reply = busInterface->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                   QDBusConnectionInterface::DontAllowReplacement);
        if (!reply.isValid()) {
            err << "panecast: cannot own " << name.toStdString() << " on the session bus: "
                << reply.error().message().toStdString() << "\n";
            return Claim::failed;
        }
        if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            // Session-wide, the name just registered is already the well-known one, so there is
            // nothing further to queue for.
            if (!server_) return Claim::ours;
            // The session's well-known name: ours now, or when the instances before us end.
            busInterface->registerService(QString::fromLatin1(kControlServiceName),
                                          QDBusConnectionInterface::QueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
            return Claim::ours;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(name, QString::fromLatin1(kControlObjectPath),
                                                           QString::fromLatin1(kControlInterfaceName),
                                                           QStringLiteral("Activate"));
        // The deadline can run out during the sleep below; the floor of 1 ms still gives that last
        // round a valid timeout.
        const QDBusMessage answer = bus.call(call, QDBus::Block, std::max(1, int(deadline.remainingTime())));
        if (answer.type() == QDBusMessage::ReplyMessage) {
            err << alreadyRunning() << "; brought it forward\n";
            return Claim::anotherRuns;
        }
        // The owner may also end while the call is pending, which can surface as some other error,
        // so the name itself is checked as well.
        const bool gone = ownerIsGone(answer.errorName()) || !busInterface->isServiceRegistered(name).value();
        if (!gone || deadline.hasExpired()) {
            const auto pid = busInterface->servicePid(name);
            err << alreadyRunning() << (pid.isValid() ? " (pid " + std::to_string(pid.value()) + ")" : std::string())
                << ", but it did not come forward: " << answer.errorMessage().toStdString() << "\n";
            return Claim::failed;
        }
        QThread::msleep(20);
    }
}

namespace {

// The private directory without a bus, and the base of the lock and socket names in it.
std::optional<std::string> handOverBase(const XServerIdentity& server, bool create, std::string* why) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    auto dir = privateDirectory(runtime ? std::optional<std::string>(runtime) : std::nullopt, "/tmp", why, create);
    if (!dir) return std::nullopt;
    // The claiming and the asking side both build their paths here, so the same server key leads
    // them to the same lock and socket.
    return *dir + "/panecast-" + server.key();
}

constexpr qint64 kRequestLimit = 256;

}  // namespace

SingleInstance::Claim SingleInstance::claimWithLock(ControlAdaptor& control, std::ostream& err) {
    std::string why;
    const auto base = handOverBase(*server_, true, &why);
    if (!base) {
        err << "panecast: without a session bus and a private directory nothing keeps a second Panecast from "
               "starting ("
            << why << ")\n";
        return Claim::ours;
    }
    lockPath_ = *base + ".lock";
    const QString socketPath = q(*base + ".sock");
    // The holder may end between our failed lock and our request: then the lock is ours to try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Close-on-exec matters for the lock: a started program that inherited the descriptor
        // would keep the flock held after this process ended.
        lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ < 0) {
            err << "panecast: cannot open " << lockPath_ << ": " << std::strerror(errno) << "\n";
            return Claim::failed;
        }
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            listenForLaterLaunches(control, socketPath, err);
            return Claim::ours;
        }
        if (errno != EWOULDBLOCK) {
            err << "panecast: cannot lock " << lockPath_ << ": " << std::strerror(errno) << "\n";
            return Claim::failed;
        }
        ::close(lockFd_);
        // Reset so that the destructor does not close this number again, which by then could
        // belong to another file.
        lockFd_ = -1;
        const Answer answer = askWithoutBus(display_, "activate");
        if (answer.kind == Answer::Kind::notRunning) continue;
        if (answer.kind == Answer::Kind::answered && answer.text == "ok") {
            err << alreadyRunning() << "; brought it forward\n";
        } else {
            // The lock was held, so another instance does run even though it gave no "ok"; the
            // launch still gives way.
            err << alreadyRunning() << "; without a session bus it could not be brought forward\n";
        }
        return Claim::anotherRuns;
    }
    err << alreadyRunning() << "; it keeps ending and starting, so this launch gives way\n";
    return Claim::anotherRuns;
}

// The handlers keep a reference to control, so it must outlive handOver_. They run from the event
// loop, so a request that comes in during startup waits until the loop turns.
void SingleInstance::listenForLaterLaunches(ControlAdaptor& control, const QString& socketPath, std::ostream& err) {
    // The lock makes the socket ours alone: one left by an instance that crashed can go.
    QLocalServer::removeServer(socketPath);
    handOver_ = std::make_unique<QLocalServer>();
    QLocalServer* server = handOver_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, &control] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, &control] {
                // A request may arrive in pieces: without a newline yet, wait for the next
                // readyRead, but drop a peer that has sent more than kRequestLimit bytes without
                // one.
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > kRequestLimit) peer->abort();
                    return;
                }
                const QString request = QString::fromUtf8(peer->readLine(kRequestLimit)).trimmed();
                QByteArray answer;
                if (request == QLatin1String("activate")) {
                    control.activate();
                    answer = "ok";
                } else if (request.startsWith(QLatin1String("trigger "))) {
                    const QString action = request.mid(8);
                    answer = control.trigger(action) ? QByteArray("ok")
                                                     : "error " + ControlAdaptor::unknownActionMessage(action).toUtf8();
                } else if (request == QLatin1String("status")) {
                    answer = QByteArray::fromStdString(control.statusJson());
                } else {
                    answer = "error unknown request";
                }
                // The newline is what the asker waits for, and disconnectFromServer lets pending
                // bytes go out before it closes.
                peer->write(answer + "\n");
                peer->disconnectFromServer();
            });
        }
    });
    if (!handOver_->listen(socketPath))
        err << "panecast: a second launch will not bring this one forward: " << handOver_->errorString().toStdString()
            << "\n";
}

SingleInstance::Answer SingleInstance::askWithoutBus(const std::string& display, const std::string& request) {
    const auto server = xServerIdentity(display);
    if (!server) return {Answer::Kind::unreachable, "DISPLAY names no X server"};
    std::string why;
    // Only looking: no directory of ours means no instance could have locked anything there.
    const auto base = handOverBase(*server, false, &why);
    if (!base) return {Answer::Kind::notRunning, why};
    const std::string lock = *base + ".lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {Answer::Kind::notRunning, lock + ": " + std::strerror(errno)};
    // A shared lock lets several askers probe at once without taking each other for an instance.
    // It can briefly make a starting instance's exclusive lock fail; that instance then finds no
    // holder and tries again.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (!held) return {Answer::Kind::notRunning, "no instance holds " + lock};

    // The holder listens right after it took the lock; give it that moment.
    const QString socketPath = q(*base + ".sock");
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(1000)) {
            socket.write(QByteArray::fromStdString(request) + "\n");
            socket.flush();
            // Loops until a whole line is in; a timeout or a closed connection ends the wait, and
            // the check below tells the cases apart.
            while (!socket.canReadLine() &&
                   socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
            }
            if (!socket.canReadLine()) return {Answer::Kind::unreachable, "it did not answer"};
            return {Answer::Kind::answered, QString::fromUtf8(socket.readLine()).trimmed().toStdString()};
        }
        QThread::msleep(50);
    }
    return {Answer::Kind::unreachable, "its socket " + socketPath.toStdString() + " did not take the request"};
}

}  // namespace panecast
