// The command interface of Zenfa's main window (class "FMTZenfaForm", title "ZenfaForm")
// and its status notification: the codes every sender of the system uses.
#pragma once

#include "win32/windows.h"

// WM_ZENFA_CMD (WM_USER + 100): code in wParam, argument in lParam.
constexpr UINT WM_ZENFA_CMD = WM_USER + 100;
constexpr WPARAM ZENFA_CMD_ALIVE = 1;
constexpr WPARAM ZENFA_CMD_RTSP_SERVER = 2;  // lParam 1 starts the server, anything else stops it
constexpr WPARAM ZENFA_CMD_PUSH_STOP = 7;
constexpr WPARAM ZENFA_CMD_IS_LIVE = 8;
constexpr WPARAM ZENFA_CMD_PULL_STOP = 9;
constexpr WPARAM ZENFA_CMD_RECEIVE_STOP = 10;
constexpr WPARAM ZENFA_CMD_STOP_ALL = 11;

// WM_COPYDATA: code in wParam, UTF-16 text without terminator as the data.
constexpr WPARAM ZENFA_DATA_SCREENS = 4;       // [{"ip":..,"name":..},...]
constexpr WPARAM ZENFA_DATA_RECEIVE_SSID = 5;  // {"ssid":..}
constexpr WPARAM ZENFA_DATA_PUSH_START = 6;    // ["rtsp://..",...]
constexpr WPARAM ZENFA_DATA_RECEIVE_CODE = 7;  // body ignored
constexpr WPARAM ZENFA_DATA_IS_CODE = 8;       // the projection code as plain text
constexpr WPARAM ZENFA_DATA_PULL_START = 9;    // ["rtsp://..",...]

// What every sender of the system puts in dwData; the receiver never reads it.
constexpr ULONG_PTR COPYDATA_TAG = 24;

// The status notification: WM_COPYDATA with this wParam and {"Type","Code","Msg"}.
constexpr WPARAM ZENFA_NOTIFY_STATUS = 8;
constexpr int ZENFA_STATUS_RTSP_SERVER = 1;

// The window that receives the status notification: the main window of a companion
// program outside the system.
constexpr char16_t kStatusWindowClass[] = u"FMTLumoraStatusForm";
constexpr char16_t kStatusWindowTitle[] = u"LumoraStatus";

// The registered message of a second instance started with "/pro".
constexpr char16_t kProStartMessageName[] = u"WM_ZENFA_PRO_START";
