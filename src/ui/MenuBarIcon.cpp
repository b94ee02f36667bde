/*
 * Supplies the tray image from the built-in resource, loaded once and kept for the process, or a
 * drawn symbol when that load yields nothing.
 */
#include "ui/MenuBarIcon.h"

#include <QFile>
#include <QFileInfo>

#include "ui/Theme.h"

// The resource lives in a static library: without this call the linker drops it.
static void initMenuBarIconResource() { Q_INIT_RESOURCE(MenuBarIcon); }

namespace panecast {

std::optional<QIcon> MenuBarIconLabel::loadImage(const QString& path) {
    if (!QFile::exists(path)) return std::nullopt;
    QIcon icon;
    icon.addFile(path, QSize(pointSize, pointSize));
    QFileInfo info(path);
    const QString doubled = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("@2x.") + info.suffix();
    if (QFile::exists(doubled)) icon.addFile(doubled, QSize(pointSize * 2, pointSize * 2));
    if (icon.isNull()) return std::nullopt;
    return icon;
}

const std::optional<QIcon>& MenuBarIconLabel::image() {
    // Registration must come before the lookup, or the file would not be found. The result is kept
    // either way, so a failed load is not retried.
    static const std::optional<QIcon> loaded = [] {
        initMenuBarIconResource();
        return loadImage(QStringLiteral(":/MenuBarIcon.png"));
    }();
    return loaded;
}

QIcon MenuBarIconLabel::fallbackSymbol() {
    return ui::symbolIcon(ui::Symbol::rectangleOnRectangle, ui::color(ui::ColorRole::primary));
}

QIcon MenuBarIconLabel::icon() {
    const auto& loaded = image();
    return loaded ? *loaded : fallbackSymbol();
}

}  // namespace panecast
