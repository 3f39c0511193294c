// Resource numbers, shared by the program and the Windows resource script: plain #defines, the
// only thing the resource compiler reads from a header.
#pragma once

#define IDD_QUORIN_DIALOG 102  // the main dialog's template
#define IDR_MAINFRAME 128      // the application icon
