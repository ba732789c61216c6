/* Resource numbers of Ebbwatch_Test, shared by the resource script, the Win32 backend and the resource test. */
#ifndef EBBWATCH_TEST_RESOURCE_IDS_H
#define EBBWATCH_TEST_RESOURCE_IDS_H

#define IDD_EBBWATCH_TEST_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_START_TEST 1000

#endif /* EBBWATCH_TEST_RESOURCE_IDS_H */
