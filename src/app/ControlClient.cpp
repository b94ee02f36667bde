/*
 * Sends one request to the running instance and turns the outcome into text and an exit status.
 * Both commands first make sure a QCoreApplication exists and work out the bus name from the
 * display, then choose the route: a blocking D-Bus call when the session bus is connected, the
 * instance's socket otherwise. The helpers askWithoutBus() and call() share a convention: on
 * failure they print the reason, set the status and return nothing, so the commands simply return
 * that status.
 */
#include "app/ControlClient.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <memory>

#include "app/ControlAdaptor.h"
#include "app/InstanceIdentity.h"
#include "app/SingleInstance.h"

namespace panecast {

namespace {

// Ten seconds; past that a silent instance is reported as not answering, with status 1.
constexpr int kCallTimeoutMs = 10000;
// These two repeat the values in CommandLine.h. Including that header here would make the
// unqualified names ambiguous.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

struct Target {
    QString service;
    // Begins with a space because the messages append it directly after a word.
    std::string where;  // " on display :5", or "" for the session's name
};

// An unset or empty display, and one for which no server identity is found, all fall back to the
// session-wide name with no display in the messages.
Target targetFor(const std::optional<std::string>& display) {
    if (display && !display->empty()) {
        if (auto server = xServerIdentity(*display))
            return {QString::fromStdString(server->serviceName()), " on display " + server->text()};
    }
    return {QString::fromLatin1(kControlServiceName), ""};
}

// QtDBus wants an application object; the command-line tools run before any exists.
std::unique_ptr<QCoreApplication> ensureApplication() {
    if (QCoreApplication::instance()) return nullptr;
    // QCoreApplication keeps references to argc and argv for its whole life, so they are static
    // and not locals of this function.
    static int argc = 1;
    static char name[] = "panecast";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

// Without a session bus the instance of DISPLAY's server takes requests through the socket
// beside its lock; its answer, or absent with the exit status once it said why.
std::optional<std::string> askWithoutBus(const Target& target, const std::optional<std::string>& display,
                                         const std::string& request, std::ostream& err, int& status) {
    const auto answer = SingleInstance::askWithoutBus(display.value_or(""), request);
    switch (answer.kind) {
        case SingleInstance::Answer::Kind::answered:
            return answer.text;
        case SingleInstance::Answer::Kind::notRunning:
            err << "panecast: Panecast is not running" << target.where << "\n";
            status = kExitNotRunning;
            return std::nullopt;
        // Leaves the switch for the message below, which adds the reason carried in the answer's
        // text. The exit status is the same as for notRunning; only the wording differs.
        case SingleInstance::Answer::Kind::unreachable:
            break;
    }
    err << "panecast: there is no session bus, and no running Panecast" << target.where
        << " could be reached without one: " << answer.text << "\n";
    status = kExitNotRunning;
    return std::nullopt;
}

// Calls a method of the running instance; absent with the exit status once it said why.
std::optional<QDBusMessage> call(const Target& target, QDBusMessage message, std::ostream& err, int& status) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Blocks without needing an event loop, which these tools never start.
    const QDBusMessage answer = bus.call(message, QDBus::Block, kCallTimeoutMs);
    if (answer.type() == QDBusMessage::ReplyMessage) return answer;
    const QString error = answer.errorName();
    // The bus itself gives these two errors when nobody owns the name, so they mean that no
    // instance runs, not that one failed.
    if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        err << "panecast: Panecast is not running" << target.where << "\n";
        status = kExitNotRunning;
    } else if (error == QLatin1String(kUnknownActionError)) {
        err << "panecast: " << answer.errorMessage().toStdString() << "\n";
        status = kExitUsage;
    } else {
        err << "panecast: the running Panecast" << target.where
            << " did not answer: " << answer.errorMessage().toStdString() << "\n";
        status = kExitFailure;
    }
    return std::nullopt;
}

}  // namespace

int runActionCommand(const std::string& action, const std::optional<std::string>& display, std::ostream&,
                     std::ostream& err) {
    // Held until the function returns, although not used by name: destroying it earlier would
    // leave QtDBus without its application object.
    auto app = ensureApplication();
    const Target target = targetFor(display);
    int status = 0;
    if (!QDBusConnection::sessionBus().isConnected()) {
        auto answer = askWithoutBus(target, display, "trigger " + action, err, status);
        if (!answer) return status;
        // The socket answers in plain text: "ok", or "error " and a reason. The six characters of
        // that prefix are cut off, so "error no such thing" prints as "no such thing".
        if (*answer == "ok") return 0;
        err << "panecast: " << (answer->rfind("error ", 0) == 0 ? answer->substr(6) : *answer) << "\n";
        return kExitUsage;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(target.service, QString::fromLatin1(kControlObjectPath),
                                                          QString::fromLatin1(kControlInterfaceName),
                                                          QStringLiteral("Trigger"));
    message << QString::fromStdString(action);
    // A reply means that the action was accepted; ControlAdaptor runs the handler one event-loop
    // turn later, so 0 does not say that it has finished.
    if (!call(target, message, err, status)) return status;
    return 0;
}

int runStatusCommand(const std::optional<std::string>& display, std::ostream& out, std::ostream& err) {
    auto app = ensureApplication();
    const Target target = targetFor(display);
    int status = 0;
    if (!QDBusConnection::sessionBus().isConnected()) {
        auto answer = askWithoutBus(target, display, "status", err, status);
        if (!answer) return status;
        // A status is a JSON object, so an answer that does not open with a brace is taken as an
        // error text and kept off the standard output.
        if (answer->rfind("{", 0) != 0) {
            err << "panecast: the running Panecast" << target.where << " did not answer: " << *answer << "\n";
            return kExitFailure;
        }
        out << *answer << "\n";
        return 0;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(target.service, QString::fromLatin1(kControlObjectPath),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("GetAll"));
    message << QString::fromLatin1(kControlInterfaceName);
    auto answer = call(target, message, err, status);
    if (!answer) return status;
    // A reply without arguments gives an empty map; the properties then read as empty strings and
    // the active source prints as null.
    const QVariantMap properties =
        answer->arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(answer->arguments().first());
    // State arrives as a still-marshalled structure, which qdbus_cast reads through the operator>>
    // in ControlAdaptor.cpp.
    const ControlState state = qdbus_cast<ControlState>(properties.value(QStringLiteral("State")));
    out << statusJson(state, properties.value(QStringLiteral("ActiveSource")).toString(),
                      properties.value(QStringLiteral("FollowMode")).toString())
        << "\n";
    return 0;
}

}  // namespace panecast
