#pragma once

// Plugins that reach the desktop: `dialog` (open as a file or folder chooser, save,
// message, ask, confirm), `opener` (open_path, open_url, reveal_item_in_dir) and `shell`
// (open), and the adapters that put the store and HTTP plugins on the IPC channel.
//
// Test switches, read when a plugin is made: ZELVO_TEST_DIALOG_PATH makes open and save
// answer that path (a one-element list for a multiple open) and message, ask and confirm
// answer at once without a dialog; ZELVO_TEST_OPENER_LOG names a file that receives one
// line "<command> <target>" per open instead of launching anything.
//
// Dialogs run on the main thread and answer when the user has chosen; openers launch
// through the desktop's default handlers.

#include <memory>

#include "platform/runtime/thread_pool.h"
#include "platform/shell/fs_watch.h"
#include "platform/shell/http_plugin.h"
#include "platform/shell/ipc_router.h"
#include "platform/shell/store_plugin.h"

namespace shell {

std::shared_ptr<Plugin> make_dialog_plugin();
std::shared_ptr<Plugin> make_opener_plugin();
std::shared_ptr<Plugin> make_shell_plugin();

// store commands answered at once.
std::shared_ptr<Plugin> make_store_adapter(std::shared_ptr<StorePlugin> store);
// fs watch and unwatch; watch sends its events to the channel `onEvent`.
std::shared_ptr<Plugin> make_fs_adapter(std::shared_ptr<FsWatchPlugin> fs);
// http commands on blocking threads of `runtime`; fetch_read_body streams to the channel
// `streamChannel` (each message an array of byte values).
std::shared_ptr<Plugin> make_http_adapter(std::shared_ptr<HttpPlugin> http,
                                          runtime::PoolHandle runtime);

}  // namespace shell
