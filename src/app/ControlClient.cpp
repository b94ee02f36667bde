#include "app/ControlClient.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/ControlAdaptor.h"
#include "app/InstanceIdentity.h"

namespace panecast {

namespace {

constexpr int kCallTimeoutMs = 10000;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

struct Target {
    QString service;
    std::string where;  // " on display :5", or "" for the session's name
};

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
    static int argc = 1;
    static char name[] = "panecast";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

// Calls a method of the running instance; absent with the exit status once it said why.
std::optional<QDBusMessage> call(const Target& target, QDBusMessage message, std::ostream& err, int& status) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        err << "panecast: there is no session bus, so no running Panecast can be reached\n";
        status = kExitNotRunning;
        return std::nullopt;
    }
    const QDBusMessage answer = bus.call(message, QDBus::Block, kCallTimeoutMs);
    if (answer.type() == QDBusMessage::ReplyMessage) return answer;
    const QString error = answer.errorName();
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

std::string text(const QVariant& value) { return value.toString().toStdString(); }

}  // namespace

int runActionCommand(const std::string& action, const std::optional<std::string>& display, std::ostream&,
                     std::ostream& err) {
    auto app = ensureApplication();
    const Target target = targetFor(display);
    QDBusMessage message = QDBusMessage::createMethodCall(target.service, QString::fromLatin1(kControlObjectPath),
                                                          QString::fromLatin1(kControlInterfaceName),
                                                          QStringLiteral("Trigger"));
    message << QString::fromStdString(action);
    int status = 0;
    if (!call(target, message, err, status)) return status;
    return 0;
}

int runStatusCommand(const std::optional<std::string>& display, std::ostream& out, std::ostream& err) {
    auto app = ensureApplication();
    const Target target = targetFor(display);
    QDBusMessage message = QDBusMessage::createMethodCall(target.service, QString::fromLatin1(kControlObjectPath),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("GetAll"));
    message << QString::fromLatin1(kControlInterfaceName);
    int status = 0;
    auto answer = call(target, message, err, status);
    if (!answer) return status;
    const QVariantMap properties =
        answer->arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(answer->arguments().first());
    const ControlState state = qdbus_cast<ControlState>(properties.value(QStringLiteral("State")));
    const std::string active = text(properties.value(QStringLiteral("ActiveSource")));
    nlohmann::ordered_json result = {
        {"state", {{"name", state.name.toStdString()}, {"statusMessage", state.statusMessage.toStdString()}}},
        {"activeSource", active.empty() ? nlohmann::json(nullptr) : nlohmann::json(active)},
        {"followMode", text(properties.value(QStringLiteral("FollowMode")))},
    };
    out << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace panecast
