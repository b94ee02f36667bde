/*
 * Shows a small window whose object name, label and tooltip hold escape sequences, line breaks and
 * quotes, and lets DiagnosticsTrace dump the widgets into a capturing sink. The captured lines are
 * then scanned byte by byte for raw control characters and searched for the expected escaped
 * texts. The sink is installed before the dump and removed before the lines are read.
 */
#include "app/DiagnosticsTrace.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "../ui/QtTestApplication.h"
#include "support/Log.h"

namespace panecast {
namespace {

// Window titles come from other programs: an escape sequence in one must reach standard error as
// plain text, and a line break must not start a line of its own.
TEST(DiagnosticsTrace, theWidgetDumpEscapesEveryControlCharacterInTextsAndNames) {
    test::qtTestApplication();
    auto log = std::make_shared<CapturingLogSink>();
    setLogSink(log);

    QWidget top;
    top.setObjectName(QStringLiteral("top\x1b]0;retitled\x07"));
    auto* layout = new QVBoxLayout(&top);
    auto* label = new QLabel(QStringLiteral("Mail \x1b[31mred\x1b[0m\nsecond line"), &top);
    layout->addWidget(label);
    auto* button = new QPushButton(QStringLiteral("tab\there"), &top);
    // The literal is split because a \x escape takes in every hex digit that follows, so the 2
    // would join it.
    button->setToolTip(QString::fromUtf8("csi \xc2\x9b" "2J, quote \" and back\\slash, \x7f 日本"));
    layout->addWidget(button);
    top.show();
    ASSERT_TRUE(test::waitUntil([&] { return button->isVisible(); }, 30000));

    DiagnosticsTrace::writeWidgetPlaces(7);
    setLogSink(nullptr);

    const auto lines = log->plainLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "[panecast] trace widgets begin serial=7");
    EXPECT_EQ(lines.back(), "[panecast] trace widgets end serial=7");
    bool sawLabel = false, sawButton = false;
    for (const std::string& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control character at " << i << " of " << line;
            // A C1 control in UTF-8 is 0xc2 followed by 0x80 to 0x9f. The second byte alone proves
            // nothing: 日 is e6 97 a5.
            EXPECT_FALSE(c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xa0 &&
                         static_cast<unsigned char>(line[i + 1]) >= 0x80)
                << "C1 control at " << i << " of " << line;
        }
        if (line.find("top=top\\x1b]0;retitled\\x07") == std::string::npos) continue;
        sawLabel |= line.find(R"(text="Mail \x1b[31mred\x1b[0m\nsecond line")") != std::string::npos;
        sawButton |= line.find(R"(text="csi \u009b2J, quote \" and back\\slash, \x7f 日本")") != std::string::npos;
    }
    EXPECT_TRUE(sawLabel);
    EXPECT_TRUE(sawButton);
}

}  // namespace
}  // namespace panecast
