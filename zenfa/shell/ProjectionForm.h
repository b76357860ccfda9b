// TProjectionForm: the projection help window. It shows the projection code, the network
// to join and the receiver name with the connection steps for each kind of sender, and
// whether direct (Miracast) projection is available. TZenfaForm's show timer shows it
// while a code is set and the display window is absent or hidden. Started with "/pro" it
// also puts an icon with a menu in the notification area. UI thread only.
#pragma once

#include <memory>
#include <string>

#include "fmx/controls.h"
#include "fmx/forms.h"
#include "fmx/menus.h"
#include "fmx/platform_win.h"
#include "fmx/winui.h"
#include "win32/windows.h"

class TProjectionForm : public TForm {
 public:
  explicit TProjectionForm(TComponent* AOwner);
  ~TProjectionForm() override;

  void CreateHandle() override;
  void DestroyHandle() override;
  void WndProc(TMessage& Message);
  void AddIcon();

  void SetProjectionCode(const std::string& code);
  void SetServiceName(const std::string& name);
  const std::string& projectionCodeText() const { return projectionCode; }
  const std::string& serviceNameText() const { return serviceName; }

  void OnNetworkTimer(TObject* Sender);
  void FormShow(TObject* Sender);
  void UpdateMiracastPanel(int32_t state);
  void KeyLayoutPaint(TObject* Sender, TCanvas* Canvas, const TRectF& ARect);
  void ShowNetCheck();
  static void ListAdapters();
  static int32_t CopyToClipboard(const char* text, size_t length);

  // Handlers.
  void ZMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
  void Image8Click(TObject* Sender);
  void Image9Click(TObject* Sender);
  void MenuItemClick(TObject* Sender);
  void MenuItem1Click(TObject* Sender);
  void Image1Click(TObject* Sender);
  void Image1MouseEnter(TObject* Sender);
  void Image1MouseLeave(TObject* Sender);
  void Image1MouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
  void HelpImage1MouseEnter(TObject* Sender);
  void HelpImage1MouseLeave(TObject* Sender);
  void HelpImage1MouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
  void HelpImage1MouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);

  HWND Handle() const { return windowHandle; }

  // Components.
  TImage* Z;
  TImage *Image7, *Image8, *Image9;
  TLabel *Label35, *Label1, *Label2, *Label5, *Label7, *Label10, *Label8, *Label16, *Label15;
  TLayout* KeyLayout;
  TImage *qrcodeImg, *Image1, *Image2, *Image3, *Image4, *Image5, *Image6, *Image10;
  TLabel *NetworkNameLabel1, *NetworkNameLabel2, *NetworkNameLabel3, *Label12, *KeyLabel1, *KeyLabel2, *Label14;
  TLabel *Label3, *Label4, *Label18, *Label19, *Label24, *Label25, *Label26, *ServiceLabel1;
  TImage *IosImg, *androidImg, *winImg;
  TLabel *Label20, *Label21, *Label29, *Label30, *ServiceLabel2, *Label6;
  TLayout *Layout1, *Layout2;
  TLabel *Label22, *Label23, *Label32, *ServiceLabel3, *Label34, *Label13;
  TImage *HelpImage1, *HelpImage2, *HelpImage3;
  TLabel *Label9, *Label11;
  TPopupMenu* PopupMenu1;
  TMenuItem *MenuItem1, *MenuItem2;

 private:
  // The network panel shared by the timer and FormShow; answers the name to show and
  // the two network texts it read.
  std::string NetworkPanel(std::string& ssid, std::string& connection);
  void SetIcon(TImage* image, const TBitmap* bitmap);

  std::unique_ptr<TBitmap> keyBackground6, keyBackground9;
  std::unique_ptr<TBitmap> helpIcons[3];
  std::unique_ptr<TBitmap> copyIcons[3];
  std::string projectionCode;
  std::string serviceName;
  HWND windowHandle = nullptr;
  WNDPROC newWndProc = nullptr;
  WNDPROC oldWndProc = nullptr;
  UINT iconNotifyMessage = 0;
  bool netCheckShown = false;
  NOTIFYICONDATAW trayIconData{};
  HICON smallIcon = nullptr;  // the picture of the notification-area icon
  UINT_PTR networkTimer = 0;
};

extern TProjectionForm* ProjectionForm;

// Turns an image's bitmap grey in place: every pixel with alpha becomes
// (alpha >= 201 ? 255 : alpha, g, g, g), g = (R*19595 + G*38469 + B*7472) >> 16.
void GrayBitmap(TImage* image);
// The code with a blank after every character.
std::string SpacedCode(const std::string& code);
// The x of key i (from 0) of n keys of width w in a layout of the given width: 12 pixels
// apart, closer when that would not fit.
float KeyX(int i, int n, float w, float layoutWidth);
