/* Dialog template 102 of Ebbwatch_Test as values, with the resource ids: what the Linux build's template
   data is made of, and what the Windows resource script may include. Plain C preprocessor only. */
#ifndef EBBWATCH_TEST_RESOURCE_H
#define EBBWATCH_TEST_RESOURCE_H

#include "resource_ids.h"

/* Dialog template 102, in dialog units. */
#define EBBWATCH_DIALOG_X 0
#define EBBWATCH_DIALOG_Y 0
#define EBBWATCH_DIALOG_WIDTH_DLU 320
#define EBBWATCH_DIALOG_HEIGHT_DLU 200
/* popup, visible, caption, system menu, thick frame, minimize box; DS_SETFONT | DS_FIXEDSYS. */
#define EBBWATCH_DIALOG_STYLE 0x90CE0048
/* WS_EX_APPWINDOW: shown on the taskbar. */
#define EBBWATCH_DIALOG_EX_STYLE 0x00040000
#define EBBWATCH_DIALOG_FONT_POINTS 8
#define EBBWATCH_DIALOG_FONT_FACE "MS Shell Dlg"
#define EBBWATCH_DIALOG_FONT_WEIGHT 0
#define EBBWATCH_DIALOG_FONT_ITALIC 0
#define EBBWATCH_DIALOG_FONT_CHARSET 1

/* The "Start test" push button: child, visible, tab stop; not a default button. */
#define EBBWATCH_START_BUTTON_X 263
#define EBBWATCH_START_BUTTON_Y 7
#define EBBWATCH_START_BUTTON_WIDTH_DLU 50
#define EBBWATCH_START_BUTTON_HEIGHT_DLU 14
#define EBBWATCH_START_BUTTON_STYLE 0x50010000
#define EBBWATCH_START_BUTTON_TEXT "Start test"

#endif /* EBBWATCH_TEST_RESOURCE_H */
