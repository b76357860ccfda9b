// What the programs of the system say to each other by window message: Zenfa's command
// interface on its main window, its status notification, and the windows each program
// finds by class and title. Zenfa, WyxTeam and WyxSubProcess all take these from here, so
// a code or a window name is written once.
#pragma once

#include "win32/windows.h"

// ---- Zenfa's main window: the one entry point of the projection program -------------
inline constexpr WCHAR kZenfaWindowClass[] = u"FMTZenfaForm";
inline constexpr WCHAR kZenfaWindowTitle[] = u"ZenfaForm";

// WM_ZENFA_CMD: code in wParam, argument in lParam; the reply is the command's answer.
inline constexpr UINT WM_ZENFA_CMD = WM_USER + 100;
inline constexpr WPARAM ZENFA_CMD_ALIVE = 1;
inline constexpr WPARAM ZENFA_CMD_RTSP_SERVER = 2;  // lParam 1 starts the RTSP server, anything else stops it
inline constexpr WPARAM ZENFA_CMD_PUSH_STOP = 7;
inline constexpr WPARAM ZENFA_CMD_IS_LIVE = 8;  // nonzero while a server, a push or a pull runs
inline constexpr WPARAM ZENFA_CMD_PULL_STOP = 9;
inline constexpr WPARAM ZENFA_CMD_RECEIVE_STOP = 10;
inline constexpr WPARAM ZENFA_CMD_STOP_ALL = 11;  // also posted by the display when the user closes it

// WM_COPYDATA: code in wParam, COPYDATA_TAG in dwData, UTF-16 text without terminator.
inline constexpr WPARAM ZENFA_DATA_SCREENS = 4;       // [{"ip":..,"name":..},...]: captions by sender address
inline constexpr WPARAM ZENFA_DATA_RECEIVE_SSID = 5;  // {"ssid":..}
inline constexpr WPARAM ZENFA_DATA_PUSH_START = 6;    // ["rtsp://..",...]
inline constexpr WPARAM ZENFA_DATA_RECEIVE_CODE = 7;  // body ignored
inline constexpr WPARAM ZENFA_DATA_IS_CODE = 8;       // the projection code as plain text
inline constexpr WPARAM ZENFA_DATA_PULL_START = 9;    // ["rtsp://..",...]: pull and show these

// What Zenfa takes of one screen list (ZENFA_DATA_SCREENS): a body of at most this many
// bytes (the group client's copy-data buffer) holding at most this many elements; a
// larger one is refused whole. The group client sends no more.
inline constexpr size_t ZENFA_SCREENS_MAX_BYTES = 1 << 20;
inline constexpr size_t ZENFA_SCREENS_MAX_ENTRIES = 1024;

// What every sender of the system puts in dwData; the receiver never reads it.
inline constexpr ULONG_PTR COPYDATA_TAG = 24;

// The registered message a second Zenfa started with "/pro" posts to the first one's
// main window: start reception with a projection code.
inline constexpr WCHAR kProStartMessageName[] = u"WM_ZENFA_PRO_START";

// ---- Zenfa's display window ----------------------------------------------------------
// The shell finds it to decide whether the projection help window is shown. SDL names
// the window, so the display also needs the two texts in narrow form.
inline constexpr WCHAR kDisplayWindowClass[] = u"SDL_app";
inline constexpr WCHAR kDisplayWindowTitle[] = u"Lumora";
inline constexpr char kDisplayWindowClassA[] = "SDL_app";
inline constexpr char kDisplayWindowTitleA[] = "Lumora";

// ---- Zenfa's status notification -----------------------------------------------------
// WM_COPYDATA with this wParam and {"Type","Code","Msg"}, sent to the main window of a
// companion program outside the system.
inline constexpr WPARAM ZENFA_NOTIFY_STATUS = 8;
inline constexpr int ZENFA_STATUS_RTSP_SERVER = 1;
inline constexpr WCHAR kStatusWindowClass[] = u"FMTLumoraStatusForm";
inline constexpr WCHAR kStatusWindowTitle[] = u"LumoraStatus";

// ---- the companions' main windows ----------------------------------------------------
// Zenfa started without arguments ends when none of these exists: WyxTeam's overlay and
// the main windows of two companion programs outside the system.
struct CompanionWindow {
  const WCHAR* className;
  const WCHAR* title;
};
inline constexpr WCHAR kTeamMainWindowClass[] = u"FMTTeamMainForm";
inline constexpr WCHAR kTeamMainWindowTitle[] = u"TeamMainForm";
inline constexpr CompanionWindow kCompanionWindows[] = {
    {kTeamMainWindowClass, kTeamMainWindowTitle},
    {u"FMTLumoraClassForm", u"LumoraClass"},
    {u"FMTLumoraBoardForm", u"LumoraBoard"},
};

// ---- WyxTeam's overlay ---------------------------------------------------------------
// WM_TEAM_PAGE, sent by the page bridge to the overlay (kTeamMainWindowClass /
// kTeamMainWindowTitle): wParam TEAM_PAGE_APP_STATUS keeps lParam as the page's
// application status (answer 0); TEAM_PAGE_BROWSER shows the main browser window when
// lParam is 1 and hides it otherwise (answer 1); any other wParam answers 0.
inline constexpr UINT WM_TEAM_PAGE = WM_USER + 300;
inline constexpr WPARAM TEAM_PAGE_APP_STATUS = 0;
inline constexpr WPARAM TEAM_PAGE_BROWSER = 1;
