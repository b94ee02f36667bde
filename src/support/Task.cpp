/*
 * Ends spawned tasks that cannot finish normally, by logging an escaped exception or destroying an
 * abandoned chain.
 */
#include "support/Task.h"

#include "support/Log.h"

namespace panecast::detail {

void reportUnhandledTaskException(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        Logger("com.fernquay.panecast", "task").error(std::string("unhandled error in task: ") + ex.what());
    } catch (...) {
        Logger("com.fernquay.panecast", "task").error("unhandled error in task");
    }
}

void abandonChain(PromiseBase* leaf) noexcept {
    if (!leaf) return;
    PromiseBase* root = leaf->root();
    // Destroying the root frame also destroys the Task objects it holds, which frees the awaited
    // frames down to the leaf.
    if (root->detached && root->self) root->self.destroy();
}

}  // namespace panecast::detail
