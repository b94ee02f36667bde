/*
 * Keeps the shortcuts as GNOME custom keybindings by running the gsettings tool and parsing what
 * it prints. read() takes a snapshot of GNOME's list, its entries and the built-in keys, and
 * refresh() turns that into the published states. add(), remove() and a setBindings() that finds
 * outdated entries write first and then end in finish(), which records the error and refreshes.
 * The calls block while the tool runs, and setBindings() judges by the snapshot of the last
 * refresh().
 */
#include "wayland/GnomeCustomShortcuts.h"

#include <QProcess>
#include <QStringList>

#include <algorithm>

#include "shortcuts/ShortcutStatus.h"
#include "support/Log.h"
#include "wayland/WaylandTexts.h"

namespace panecast::wayland {

namespace {

// Applies to starting and to finishing separately, so one run can block for about ten seconds,
// plus one more after a kill.
constexpr int kTimeoutMs = 5000;

// A schema that can exist at many paths is addressed as "schema:path"; each action has its own
// path.
std::string entrySchema(ShortcutAction action) {
    return std::string(kCustomKeybindingSchema) + ":" + customKeybindingPath(action);
}

PlatformError gsettingsError(std::string message) { return PlatformError{"gsettings", 1, std::move(message)}; }

// "schema key value" lines of `gsettings list-recursively`, value as printed.
std::vector<std::pair<std::string, std::string>> keyValues(const std::string& listing) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        // The last line may lack a newline; it then ends with the text.
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::size_t a = line.find(' ');
        // Only the first two spaces split the line, because the value may hold spaces itself. In
        // "s name 'Open it'" they stand at 1 and 6, giving the key "name" and the value "'Open
        // it'". A line with fewer than two spaces is skipped.
        const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        out.emplace_back(line.substr(a + 1, b - a - 1), line.substr(b + 1));
    }
    return out;
}

}  // namespace

GnomeCustomShortcuts::GnomeCustomShortcuts(std::string executable, std::vector<ShortcutAction> offered,
                                           std::string gsettings)
    : executable_(std::move(executable)), offered_(std::move(offered)), gsettings_(std::move(gsettings)),
      bindings_(defaultShortcutBindings()) {}

std::shared_ptr<GnomeCustomShortcuts> GnomeCustomShortcuts::create(std::string executable,
                                                                   std::vector<ShortcutAction> offered,
                                                                   std::string gsettings) {
    auto shortcuts = std::make_shared<GnomeCustomShortcuts>(std::move(executable), std::move(offered),
                                                            std::move(gsettings));
    // Only success matters here, the value is dropped. run() reports a missing tool, a silent one
    // and the in-memory backend alike as errors, and each gives a null result.
    auto probe = shortcuts->run({"get", kMediaKeysSchema, kCustomKeybindingsKey});
    if (!probe) {
        logPlain(str("[panecast] GNOME custom shortcuts unavailable: ", probe.error().message));
        return nullptr;
    }
    // Fills the states before the caller gets the object.
    shortcuts->refresh();
    return shortcuts;
}

// Runs the tool once and gives its output untrimmed; parseGVariantStrings() skips the newline at
// the end.
Result<std::string> GnomeCustomShortcuts::run(const std::vector<std::string>& arguments) const {
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    QProcess process;
    process.start(QString::fromStdString(gsettings_), args);
    if (!process.waitForStarted(kTimeoutMs)) return gsettingsError(texts::gsettingsNotStarted);
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        // Waits briefly after the kill so that the process can be reaped before the QProcess is
        // destroyed.
        process.waitForFinished(1000);
        return gsettingsError(texts::gsettingsNotAnswering);
    }
    const std::string err = process.readAllStandardError().toStdString();
    // Without dconf, GLib keeps settings in memory and says so: nothing would reach GNOME.
    if (err.find("'memory' GSettings backend") != std::string::npos)
        return gsettingsError(texts::noDconf);
    // Tested after the backend message, so a run that exits with 0 but printed that message still
    // counts as failed. Only the first line of the error text reaches the user.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::string first = err.substr(0, err.find('\n'));
        return gsettingsError(first.empty() ? std::string(texts::gsettingsFailed)
                                             : texts::withDetail(texts::gsettingsFailed, first));
    }
    return process.readAllStandardOutput().toStdString();
}

// Fails only when the list of custom shortcuts cannot be read or parsed. An entry or schema that
// cannot be read is left out of the snapshot, and the rest still counts.
Result<GnomeKeybindings> GnomeCustomShortcuts::read() const {
    GnomeKeybindings gnome;
    auto list = run({"get", kMediaKeysSchema, kCustomKeybindingsKey});
    if (!list) return list.error();
    auto paths = parseGVariantStrings(*list);
    if (!paths) return gsettingsError(texts::customShortcutListUnreadable);
    // Holds every path as found, including those skipped below, so that writing the list back does
    // not lose another program's entries.
    gnome.customList = *paths;
    for (const auto& path : gnome.customList) {
        // Paths come from another program's settings: only as an argument, and only well-formed.
        if (!path.starts_with('/') || !path.ends_with('/') || path.find("//") != std::string::npos) continue;
        auto listing = run({"list-recursively", std::string(kCustomKeybindingSchema) + ":" + path});
        if (!listing) continue;
        CustomKeybinding entry;
        for (const auto& [key, value] : keyValues(*listing)) {
            auto text = parseGVariantStrings(value);
            // The three keys used here each hold one string; a value that does not parse to
            // exactly one is ignored and the field stays as it was.
            if (!text || text->size() != 1) continue;
            if (key == "name") entry.name = text->front();
            if (key == "command") entry.command = text->front();
            if (key == "binding") entry.binding = text->front();
        }
        gnome.customEntries[path] = entry;
    }
    for (auto schema : kKeybindingSchemas) {
        auto listing = run({"list-recursively", std::string(schema)});
        if (!listing) continue;  // a schema this GNOME does not have
        for (const auto& [key, value] : keyValues(*listing)) {
            // This key holds settings paths, not accelerators, so it must not join the taken keys.
            if (key == kCustomKeybindingsKey) continue;
            // Values such as booleans and numbers do not parse as strings and drop out here.
            if (auto texts = parseGVariantStrings(value))
                for (auto& t : *texts) gnome.builtIn.push_back(std::move(t));
        }
    }
    return gnome;
}

std::vector<std::string> GnomeCustomShortcuts::offerLines() const {
    std::vector<std::string> lines;
    for (auto action : offered_) {
        auto binding = bindings_.find(action);
        if (binding == bindings_.end()) continue;
        // Built by the same function writeEntries() uses, so the command shown is the command that
        // gets written. A key GNOME cannot name gives no line.
        auto entry = ourCustomKeybinding(action, binding->second, executable_);
        if (!entry) continue;
        lines.push_back(texts::withDetail(shortcutActionName(action), binding->second.display()) + ": " +
                        entry->command);
    }
    return lines;
}

// Stops at the first failure and leaves what was already written. In add() the list is then not
// touched, so new entries stay unlisted.
Status GnomeCustomShortcuts::writeEntries(const std::vector<ShortcutAction>& actions) {
    for (auto action : actions) {
        auto binding = bindings_.find(action);
        if (binding == bindings_.end()) continue;
        auto entry = ourCustomKeybinding(action, binding->second, executable_);
        if (!entry) return gsettingsError(texts::keyGnomeCannotUse + binding->second.display());
        const std::string schema = entrySchema(action);
        for (const auto& [key, value] :
             {std::pair{"name", entry->name}, std::pair{"command", entry->command}, std::pair{"binding", entry->binding}}) {
            // The value must be GVariant text, as the tool parses it. A path with an apostrophe
            // would otherwise end the string early.
            auto written = run({"set", schema, key, gvariantString(value)});
            if (!written) return written.error();
        }
    }
    return Status::success();
}

void GnomeCustomShortcuts::setBindings(const ShortcutBindings& bindings) {
    const bool changed = bindings != bindings_;
    // Stored before anything is written, because writeEntries() takes the keys from here.
    bindings_ = bindings;
    // Ours that hold something else than we would write now: a changed key, or an executable
    // that moved since they were added.
    std::vector<ShortcutAction> stale;
    if (added_.value()) {
        for (auto action : offered_) {
            const auto path = customKeybindingPath(action);
            // An entry missing from GNOME's list is not in use, so it is not rewritten.
            if (!std::count(gnome_.customList.begin(), gnome_.customList.end(), path)) continue;
            auto binding = bindings_.find(action);
            auto entry = gnome_.customEntries.find(path);
            // When the new key has no GNOME name, the comparison sees an empty optional, which
            // differs from the entry. The action counts as outdated, and writeEntries() then
            // reports the key.
            if (binding == bindings_.end() || entry == gnome_.customEntries.end() ||
                ourCustomKeybinding(action, binding->second, executable_) != entry->second)
                stale.push_back(action);
        }
    }
    if (!stale.empty()) return finish(writeEntries(stale));
    // With nothing to write, the states are worked out again from the snapshot, without starting a
    // process.
    if (changed) states_.set(gnomeShortcutStates(gnome_, bindings_, executable_, offered_));
}

Status GnomeCustomShortcuts::rewriteCustomList(const CustomListChange& change) {
    // Reads the list anew instead of using gnome_, so shortcuts added elsewhere since the last
    // refresh() survive. If the read fails nothing is written, as the change would otherwise start
    // from an empty list.
    auto gnome = read();
    if (!gnome) return gnome.error();
    auto written = run({"set", kMediaKeysSchema, kCustomKeybindingsKey, gvariantStrings(change(gnome->customList))});
    if (!written) return written.error();
    return Status::success();
}

void GnomeCustomShortcuts::add() {
    // Entries first, then the list, so GNOME never picks up a half-written entry.
    Status status = writeEntries(offered_);
    if (status) {
        status = rewriteCustomList(
            [this](const std::vector<std::string>& list) { return customListWithOurs(list, offered_); });
    }
    finish(status);
}

// Works in the reverse order of add(): the paths leave the list before their keys are reset, so
// GNOME does not see a listed entry with emptied keys. The resets cover all actions, not just the
// offered ones, and their results are not checked.
void GnomeCustomShortcuts::remove() {
    Status status = rewriteCustomList(customListWithoutOurs);
    // Our entries' keys go too, so nothing of ours is left in the user's settings.
    if (status)
        for (auto action : allShortcutActions)
            for (const char* key : {"name", "command", "binding"}) run({"reset", entrySchema(action), key});
    finish(status);
}

void GnomeCustomShortcuts::finish(const Status& status) {
    // Set before refresh(), which touches the error only when its own read fails, so a failed
    // write stays visible after a good read.
    lastError_.set(status ? std::string() : status.error().message);
    if (!status) logPlain(str("[panecast] GNOME custom shortcuts: ", status.error().message));
    refresh();
}

// When the read fails, the last snapshot, states and added flag stay as they were and only the
// error changes.
void GnomeCustomShortcuts::refresh() {
    auto gnome = read();
    if (!gnome) {
        lastError_.set(gnome.error().message);
        return;
    }
    gnome_ = std::move(*gnome);
    // Any path with our prefix counts, even for an action that is not offered now, so leftovers
    // still show as added.
    const bool anyOurs = std::any_of(gnome_.customList.begin(), gnome_.customList.end(),
                                     [](const std::string& p) { return isOurCustomKeybindingPath(p); });
    states_.set(gnomeShortcutStates(gnome_, bindings_, executable_, offered_));
    added_.set(anyOurs);
}

}  // namespace panecast::wayland
