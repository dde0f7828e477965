#pragma once

// Resource numbers of the window; shared by the resource script and the code.
#define IDD_BAR_ONLY 101
#define IDD_SPLASH 105
#define IDP_CLOSE 104
#define IDP_SETTINGS 106
#define IDP_CLOSE_150 107
#define IDP_CLOSE_200 108
#define IDP_SETTINGS_150 109
#define IDP_SETTINGS_200 110
#define IDC_BAR_ONLY_BAR 1001
#define IDC_MESSAGE 1002
#define IDC_SPLASH_BAR 1003
#define IDC_CLOSE 1006
#define IDC_SETTINGS 1007

#define TORV_VERSION_NUMBERS 1, 0, 0, 0
#define TORV_VERSION_TEXT "1.0.0.0"
