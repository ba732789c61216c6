// What the Qt backend's files give each other besides the call queue (posted_calls.h). Private to the Qt backend.
#pragma once

class QWidget;

// Message boxes still waiting for a user are released as if dismissed, and deleted. UI thread.
void release_open_boxes();

// Qt shows the application's name in place of an empty window title; a window whose caption is
// empty gets its empty title back, on X11 and on Wayland. UI thread, after the window is shown.
void keep_title_empty(QWidget& window);
