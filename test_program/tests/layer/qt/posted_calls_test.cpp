// The Qt backend's calls from other threads to the UI thread (posted_calls.cpp).
#include <QMessageBox>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "mfc_layer.h"
#include "qt_ui.h"

// Qt's hook table for debugging tools (qhooks_p.h), exported by QtCore: entry 1 is the table's
// size, and entry 3, when set, is called with every QObject as it is constructed, on the thread
// constructing it.
extern quintptr qtHookData[];
namespace {

constexpr std::size_t kHookDataSizeIndex = 1;
constexpr std::size_t kAddQObjectHookIndex = 3;

std::atomic<std::thread::id> watched_thread{};
std::atomic<int> objects_made_on_watched_thread{0};

void count_objects_of_watched_thread(QObject*) {
    if (std::this_thread::get_id() == watched_thread.load()) ++objects_made_on_watched_thread;
}

// Qt adopts a thread that asks it for its QThread: it makes a QThread object for it and cleans up
// after it when it ends, which may be while the application object is being destroyed.
TEST(Layer_Qt_Threads, CallsFromOtherThreadsDoNotMakeQtAdoptThem) {
    ASSERT_GT(qtHookData[kHookDataSizeIndex], kAddQObjectHookIndex);
    ASSERT_EQ(qtHookData[kAddQObjectHookIndex], 0u) << "another tool holds Qt's hook";
    objects_made_on_watched_thread = 0;
    qtHookData[kAddQObjectHookIndex] = reinterpret_cast<quintptr>(&count_objects_of_watched_thread);
    std::atomic<bool> said_ui_thread{true};
    std::atomic<bool> returned{false};
    // As the library's worker and the memory-pressure thread do: ask for the thread, enable a
    // window, show a message box.
    std::thread other([&] {
        watched_thread = std::this_thread::get_id();
        said_ui_thread = is_ui_thread();
        CButton unbound;
        unbound.EnableWindow(TRUE);
        AfxMessageBox(L"From another thread.", MB_ICONINFORMATION);
        returned = true;
    });
    const bool box_shown = wait_until([] { return visible_box() != nullptr; });
    if (box_shown) dismiss(visible_box());
    const bool returned_in_time = wait_until([&] { return returned.load(); });
    other.join();
    qtHookData[kAddQObjectHookIndex] = 0;
    watched_thread = std::thread::id();
    EXPECT_TRUE(box_shown);
    EXPECT_TRUE(returned_in_time);
    EXPECT_FALSE(said_ui_thread);
    EXPECT_TRUE(is_ui_thread());
    EXPECT_EQ(objects_made_on_watched_thread.load(), 0) << "Qt adopted the thread";
}

}  // namespace
