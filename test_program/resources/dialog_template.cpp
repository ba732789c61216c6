// Dialog template 102 as data, for backends that build the dialog themselves.
#include "mfc_layer.h"
#include "resource.h"

// Two steps, because an operand of ## is not macro-expanded: EBBWATCH_WIDE expands its argument
// first, so EBBWATCH_START_BUTTON_TEXT becomes L"Start test"; pasting at once would give the
// unknown name LEBBWATCH_START_BUTTON_TEXT.
#define EBBWATCH_WIDE_(text) L##text
#define EBBWATCH_WIDE(text) EBBWATCH_WIDE_(text)

namespace {

constexpr Dialog_Control_Template ebbwatch_test_controls[] = {
    {IDC_START_TEST, L"Button", EBBWATCH_WIDE(EBBWATCH_START_BUTTON_TEXT), EBBWATCH_START_BUTTON_X,
     EBBWATCH_START_BUTTON_Y, EBBWATCH_START_BUTTON_WIDTH_DLU, EBBWATCH_START_BUTTON_HEIGHT_DLU,
     EBBWATCH_START_BUTTON_STYLE},
};

// The last field is computed from the array, so a control added there is counted without a change
// here.
constexpr Dialog_Template ebbwatch_test_dialog = {
    IDD_EBBWATCH_TEST_DIALOG,
    EBBWATCH_DIALOG_X,
    EBBWATCH_DIALOG_Y,
    EBBWATCH_DIALOG_WIDTH_DLU,
    EBBWATCH_DIALOG_HEIGHT_DLU,
    EBBWATCH_DIALOG_STYLE,
    EBBWATCH_DIALOG_EX_STYLE,
    L"",
    EBBWATCH_DIALOG_FONT_POINTS,
    EBBWATCH_WIDE(EBBWATCH_DIALOG_FONT_FACE),
    EBBWATCH_DIALOG_FONT_WEIGHT,
    EBBWATCH_DIALOG_FONT_ITALIC,
    EBBWATCH_DIALOG_FONT_CHARSET,
    ebbwatch_test_controls,
    sizeof ebbwatch_test_controls / sizeof ebbwatch_test_controls[0],
};

}  // namespace

// Gives null for any id but 102; the result points to static data, which the caller must not free.
const Dialog_Template* find_dialog_template(UINT template_id) {
    return template_id == ebbwatch_test_dialog.id ? &ebbwatch_test_dialog : nullptr;
}
