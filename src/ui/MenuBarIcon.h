#pragma once
// The tray icon's image: our own "MenuBarIcon" resource (a white glyph on a dark face with a dark
// halo, so it reads on light and dark panels alike; 18 x 18 at 1x with a 2x version), or the
// "rectangle.on.rectangle" symbol when the resource is missing.

#include <QIcon>
#include <QString>
#include <optional>

namespace panecast {

class MenuBarIconLabel {
public:
    static constexpr int pointSize = 18;

    // The resource image, loaded once on first use; absent when the resource does not exist.
    static const std::optional<QIcon>& image();
    // What the tray shows: image() when it exists, else the symbol.
    static QIcon icon();

    // Loads the image from a resource path (":/MenuBarIcon.png"), with its "@2x" version when
    // there is one; absent when the file does not exist.
    static std::optional<QIcon> loadImage(const QString& path);
    // The symbol drawn in the panel text colour.
    static QIcon fallbackSymbol();
};

}  // namespace panecast
