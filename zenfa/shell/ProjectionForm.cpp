/*
 * Builds the projection help window in code, loads bitmaps that depend on the screen scale, and
 * keeps the network and Miracast panels current from a 3-second system timer that reaches the form
 * through the global ProjectionForm pointer. FormShow runs the adapter check once and then fills
 * in the network name, the service name and the code. SetProjectionCode stores the code that
 * KeyLayoutPaint draws as tiles. CreateHandle subclasses the window procedure so notification-area
 * messages reach WndProc, and DestroyHandle restores it before the handle goes. ListAdapters
 * appends to the shared adapterList.
 */
#include "zenfa/shell/ProjectionForm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fmx/sysutils.h"
#include "zenfa/shell/CommandLine.h"
#include "zenfa/shell/NetCheckForm.h"
#include "zenfa/shell/NetStatus.h"
#include "zenfa/shell/FormParts.h"
#include "zenfa/shell/PngResource.h"
#include "zenfa/shell/ProductTexts.h"
#include "zenfa/shell/ZenfaForm.h"

TProjectionForm* ProjectionForm = nullptr;

namespace {

constexpr TAlphaColor kAccent = 0xFF61FFEC;
constexpr TAlphaColor kKeyBlue = 0xFF2088FF;
constexpr TAlphaColor kGrey = 0xFFA0A8B8;
constexpr float kKeyHeight = 98;
constexpr float kKeyGap = 12;

// The hidden notice over a direct-projection panel that the network cannot serve: the
// warning icon and its text in a layout at (x, y).
TLayout* MakeUnsupportedNotice(TFmxObject* parent, TComponent* owner, float x, float y, TImage** icon, TLabel** text) {
  // Both notices start hidden; UpdateMiracastPanel shows them only when the Miracast state is not
  // 0.
  auto* layout = new TLayout(owner);
  layout->SetParent(parent);
  layout->SetBounds(x, y, 273, 50);
  layout->SetVisible(false);
  *icon = MakeImage(layout, owner, 0, 13, 24, 24, "WARN_ICON");
  *text = MakeLabel(layout, owner, 30, 0, 243, 50, 12, TAlphaColors::Sandybrown,
                    "当前环境不支持该类设备直接投屏请检查接收端电脑WIFI");
  (*text)->TextSettings.WordWrap = true;
  return layout;
}

// The network panel's system timer runs without a window.
void CALLBACK NetworkTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  // The timer has no window, so the form is reached through the global. Ticks do nothing while it
  // is null, before it is set or after the destructor clears it.
  if (ProjectionForm) ProjectionForm->OnNetworkTimer(ProjectionForm);
}

}  // namespace

// A blank follows every character, including the last: "123" gives "1 2 3 ". An empty code gives
// an empty text.
std::string SpacedCode(const std::string& code) {
  std::string spaced;
  for (char c : code) {
    spaced += c;
    spaced += ' ';
  }
  return spaced;
}

float KeyX(int i, int n, float w, float layoutWidth) {
  float gap = kKeyGap;
  // Nine 62-pixel keys 12 apart need 654 pixels; the layout has 649.
  if (n > 1 && n * w + (n - 1) * gap > layoutWidth) gap = std::floor((layoutWidth - n * w) / float(n - 1));
  return float(i) * (w + gap);
}

void GrayBitmap(TImage* image) {
  TBitmap* bitmap = image->Bitmap();
  TBitmapData data;
  // An empty bitmap, or one that cannot be mapped for writing, is left as it is, and Unmap is then
  // not called.
  if (bitmap->IsEmpty() || !bitmap->Map(TMapAccess::ReadWrite, data)) return;
  for (int32_t y = 0; y < data.Height; ++y)
    for (int32_t x = 0; x < data.Width; ++x) {
      const TAlphaColor p = data.GetPixel(x, y);
      uint32_t a = p >> 24;
      // Fully transparent pixels are skipped, so the outline of the picture does not change.
      if (a == 0) continue;
      const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // The weights add up to 65536, so gray never exceeds 255. Pure red (255, 0, 0) gives 255 *
      // 19595 >> 16 = 76.
      const uint32_t gray = (r * 19595 + g * 38469 + b * 7472) >> 16;
      // Mostly opaque pixels are made fully opaque. Alpha below 201 is kept as it was.
      if (a >= 201) a = 255;
      data.SetPixel(x, y, (a << 24) | (gray << 16) | (gray << 8) | gray);
    }
  bitmap->Unmap(data);
}

TProjectionForm::TProjectionForm(TComponent* AOwner) : TForm(AOwner) {
  Name = "ProjectionForm";
  SetCaption(kProductTitle);
  {
    TSizeF screen = Screen->Size();  // centred on the screen at creation
    // Centred by the 1288 x 728 window size, which is larger than the 1280 x 720 background placed
    // at (5, 5).
    SetBounds(int32_t((screen.Width - 1288) / 2), int32_t((screen.Height - 728) / 2), 1288, 728);
  }
  SetBorderStyle(TFmxFormBorderStyle::None);
  SetTransparency(true);
  SetFormStyle(TFormStyle::StayOnTop);
  SetShowInTaskbar(true);

  // Every panel lies on the background; positions below are the background's.
  Z = MakeImage(this, this, 5, 5, 1280, 720, "PROJECTION_BKG");
  // The window has no border, so a left press on the background is how it is dragged (see
  // ZMouseDown).
  Z->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) { ZMouseDown(s, b, sh, x, y); };

  Image7 = MakeImage(Z, this, 16, 16, 24, 24, "LOGO_ICON");
  Label35 = MakeLabel(Z, this, 48, 13, 400, 30, 20, TAlphaColors::White, kProductTitle);
  Image8 = MakeImage(Z, this, 1161, 0, 56, 56, "MIN_ICON");
  Image9 = MakeImage(Z, this, 1216, 0, 56, 56, "CLOSE_ICON");
  Image8->OnClick = [this](TObject* s) { Image8Click(s); };
  Image9->OnClick = [this](TObject* s) { Image9Click(s); };

  // The sender app.
  Label1 = MakeLabel(Z, this, 286, 76, 300, 36, 24, TAlphaColors::White, "LumoraAPP投屏");
  Label2 = MakeLabel(Z, this, 309, 116, 300, 24, 16, TAlphaColors::White, "需安装投屏APP");
  KeyLayout = new TLayout(this);
  KeyLayout->SetParent(Z);
  KeyLayout->SetBounds(36, 184, 649, kKeyHeight);
  KeyLayout->OnPaint = [this](TObject* s, TCanvas* c, const TRectF& r) { KeyLayoutPaint(s, c, r); };
  Label5 = MakeLabel(Z, this, 328, 302, 200, 30, 20, TAlphaColors::White, "操作步骤");

  Label7 = MakeLabel(Z, this, 108, 408, 150, 20, 12, TAlphaColors::White, "手机扫码下载");
  qrcodeImg = MakeImage(Z, this, 87, 432, 120, 120, "QRCODE");
  Label10 = MakeLabel(Z, this, 61, 594, 240, 20, 13, TAlphaColors::White, "1. 下载安装【Lumora投屏】APP");
  Label8 = MakeLabel(Z, this, 78, 640, 90, 20, 14, TAlphaColors::White, "电脑下载链接");
  Label16 = MakeLabel(Z, this, 33, 620, 240, 18, 13, kAccent, kDownloadAddress, TTextAlign::Center);
  Image1 = MakeImage(Z, this, 166, 640, 48, 18);
  Label15 = MakeLabel(Image1, this, 0, 0, 48, 18, 12, TAlphaColors::White, "复制", TTextAlign::Center);
  Image1->OnClick = [this](TObject* s) { Image1Click(s); };
  Image1->OnMouseEnter = [this](TObject* s) { Image1MouseEnter(s); };
  Image1->OnMouseLeave = [this](TObject* s) { Image1MouseLeave(s); };
  Image1->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
    Image1MouseDown(s, b, sh, x, y);
  };
  Image1->Cursor = TCursor::crHandPoint;

  Image2 = MakeImage(Z, this, 297, 408, 146, 158, "STEP_NETWORK");
  NetworkNameLabel1 = MakeLabel(Image2, this, 26, 65, 100, 18, 10, kKeyBlue, "Yorla", TTextAlign::Center);
  Label12 = MakeLabel(Z, this, 270, 594, 200, 20, 13, TAlphaColors::White, "", TTextAlign::Center);
  NetworkNameLabel2 = MakeLabel(Z, this, 270, 618, 200, 20, 12, kAccent, "Yorla", TTextAlign::Center);

  Image3 = MakeImage(Z, this, 512, 408, 146, 158, "STEP_CODE");
  KeyLabel1 = MakeLabel(Z, this, 526, 472, 118, 24, 11, kKeyBlue, "6 5 4 3 2 1", TTextAlign::Center);
  Label14 = MakeLabel(Z, this, 501, 594, 220, 20, 13, TAlphaColors::White, "3. 打开【Lumora投屏】并输入");
  KeyLabel2 = MakeLabel(Z, this, 500, 618, 170, 20, 12, kAccent, "", TTextAlign::Center);

  // Direct projection.
  Label3 = MakeLabel(Z, this, 919, 76, 200, 36, 24, TAlphaColors::White, "设备直接投屏");
  Label4 = MakeLabel(Z, this, 928, 116, 200, 24, 16, TAlphaColors::White, "无需安装投屏APP");

  IosImg = MakeImage(Z, this, 750, 238, 52, 52);
  Label18 = MakeLabel(Z, this, 810, 240, 150, 26, 18, TAlphaColors::White, "苹果设备");
  Label19 = MakeLabel(Z, this, 810, 270, 150, 20, 14, kGrey, "(iOS/Mac/iPadOS)");
  Label24 = MakeLabel(Z, this, 990, 220, 280, 20, 12, TAlphaColors::White, "");
  NetworkNameLabel3 = MakeLabel(Z, this, 1089, 220, 180, 20, 12, kAccent, "Yorla");
  Label25 = MakeLabel(Z, this, 990, 257, 280, 20, 12, TAlphaColors::White, "2. 控制中心 → 屏幕镜像");
  Label26 = MakeLabel(Z, this, 990, 292, 100, 20, 12, TAlphaColors::White, "3. 连接至设备：");
  ServiceLabel1 = MakeLabel(Z, this, 1084, 289, 180, 20, 12, kAccent, "");

  androidImg = MakeImage(Z, this, 750, 394, 52, 52);
  Label20 = MakeLabel(Z, this, 810, 396, 150, 26, 18, TAlphaColors::White, "安卓设备");
  Label21 = MakeLabel(Z, this, 810, 426, 150, 20, 14, kGrey, "(Android)");
  Label29 = MakeLabel(Z, this, 990, 394, 280, 20, 12, TAlphaColors::White, "1. 系统控制中心 → 手机投屏");
  Label30 = MakeLabel(Z, this, 990, 426, 100, 20, 12, TAlphaColors::White, "2. 连接至设备：");
  ServiceLabel2 = MakeLabel(Z, this, 1085, 427, 180, 20, 12, kAccent, "");
  // ServiceLabel2 and ServiceLabel3 stay hidden until UpdateMiracastPanel is called with state 0.
  // FormShow does not call it, so this can last until the first timer tick.
  ServiceLabel2->SetVisible(false);
  Layout1 = MakeUnsupportedNotice(Z, this, 982, 400, &Image6, &Label6);

  winImg = MakeImage(Z, this, 750, 545, 52, 52);
  Label22 = MakeLabel(Z, this, 810, 547, 170, 26, 18, TAlphaColors::White, "Windows设备");
  Label23 = MakeLabel(Z, this, 810, 577, 170, 20, 14, kGrey, "(Windows10及以上)");
  Label32 = MakeLabel(Z, this, 990, 539, 280, 20, 12, TAlphaColors::White, "1. 按下组合键       +K，连接至设备：");
  Image4 = MakeImage(Z, this, 1082, 544, 16, 16, "WINKEY_ICON");
  ServiceLabel3 = MakeLabel(Z, this, 1003, 562, 180, 20, 12, kAccent, "");
  ServiceLabel3->SetVisible(false);
  Label34 = MakeLabel(Z, this, 990, 594, 280, 20, 12, TAlphaColors::White, "2. 按下组合键       +P，选择\"复制\"模式");
  Image5 = MakeImage(Z, this, 1082, 599, 16, 16, "WINKEY_ICON");
  Layout2 = MakeUnsupportedNotice(Z, this, 981, 556, &Image10, &Label13);

  HelpImage1 = MakeImage(Z, this, 897, 272, 24, 24);
  HelpImage2 = MakeImage(Z, this, 897, 428, 24, 24);
  HelpImage3 = MakeImage(Z, this, 897, 579, 24, 24);
  // All three help images share one set of handlers. Each handler changes the image given as
  // Sender, so each icon reacts on its own.
  for (TImage* h : {HelpImage1, HelpImage2, HelpImage3}) {
    h->SetVisible(false);
    h->OnMouseEnter = [this](TObject* s) { HelpImage1MouseEnter(s); };
    h->OnMouseLeave = [this](TObject* s) { HelpImage1MouseLeave(s); };
    h->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
      HelpImage1MouseDown(s, b, sh, x, y);
    };
    h->OnMouseUp = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
      HelpImage1MouseUp(s, b, sh, x, y);
    };
  }
  Label9 = MakeLabel(Z, this, 0, 0, 10, 10, 12, TAlphaColors::White, "");
  Label9->SetVisible(false);
  Label11 = MakeLabel(Z, this, 0, 0, 10, 10, 12, TAlphaColors::White, "");
  Label11->SetVisible(false);

  PopupMenu1 = new TPopupMenu(this);
  MenuItem1 = new TMenuItem(this);
  MenuItem1->Text = "关于";
  MenuItem1->OnClick = [this](TObject* s) { MenuItemClick(s); };
  MenuItem2 = new TMenuItem(this);
  MenuItem2->Text = "退出";
  // The second menu item is wired to MenuItem1Click, which removes the notification-area icon and
  // closes the projection. The first item is wired to MenuItemClick.
  MenuItem2->OnClick = [this](TObject* s) { MenuItem1Click(s); };
  PopupMenu1->AddItem(MenuItem1);
  PopupMenu1->AddItem(MenuItem2);

  OnShow = [this](TObject* s) { FormShow(s); };

  // Bitmaps for the scale of the screen.
  float s = 1.0f;
  // Without a screen service both s and screenScale stay 1.0, so the state and device icons pick
  // the same scale.
  if (IFMXScreenService* service = GetScreenService()) {
    screenScale = service->GetScreenScale();
    s = screenScale;
  }
  keyBackground6 = LoadBitmap("KEY_BKG6");
  keyBackground9 = LoadBitmap("KEY_BKG9");
  // The icon arrays are indexed 0 default, 1 hover, 2 pressed, and the mouse handlers below rely
  // on this order.
  const std::string suffix = StateIconSuffix(s);
  const char* states[3] = {"DEF", "HOT", "DOWN"};
  for (int i = 0; i < 3; ++i) {
    helpIcons[i] = LoadBitmap(std::string("HELP_ICON_") + states[i] + suffix);
    copyIcons[i] = LoadBitmap(std::string("COPY_ICON_") + states[i] + suffix);
  }
  for (TImage* h : {HelpImage1, HelpImage2, HelpImage3}) SetIcon(h, helpIcons[0].get());
  SetIcon(Image1, copyIcons[0].get());

  // The timer is tied to no window, so each tick runs NetworkTimerProc; the destructor kills it.
  networkTimer = SetTimer(nullptr, 0, 3000, NetworkTimerProc);

  // LoadPngResource raises when a resource is missing, which ends construction here.
  LoadPngResource(winImg->Bitmap(), "WIN_ICON_" + DeviceIconSuffix(screenScale));
  LoadPngResource(androidImg->Bitmap(), "AND_ICON_" + DeviceIconSuffix(screenScale));
  LoadPngResource(IosImg->Bitmap(), "IOS_ICON_" + DeviceIconSuffix(screenScale));
}

TProjectionForm::~TProjectionForm() {
  // The timer is killed first, so no tick can reach a form that is being destroyed.
  if (networkTimer) KillTimer(nullptr, networkTimer);
  Shell_NotifyIconW(NIM_DELETE, &trayIconData);
  if (smallIcon) DestroyIcon(smallIcon);
  if (HandleAllocated()) DestroyHandle();
  // The global is cleared only if it still points here, so the timer callback and the close paths
  // stop using this object.
  if (ProjectionForm == this) ProjectionForm = nullptr;
}

void TProjectionForm::SetIcon(TImage* image, const TBitmap* bitmap) {
  image->Bitmap()->Assign(bitmap);
}

void TProjectionForm::CreateHandle() {
  TForm::CreateHandle();
  windowHandle = FormToHWND(this);
  // The newWndProc guard stops a second subclassing. That would store this form's own thunk as
  // oldWndProc, and CallWindowProcW would then call back into WndProc.
  if (!windowHandle || newWndProc) return;
  newWndProc = MakeObjectInstance([this](TMessage& m) { WndProc(m); });
  oldWndProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(windowHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(newWndProc)));
  if (StartedWithPro()) {
    iconNotifyMessage = RegisterWindowMessageW(u"IconNotify");
    // The icon is added only after subclassing, because its callback message, iconNotifyMessage,
    // is handled only by WndProc.
    AddIcon();
  }
}

void TProjectionForm::DestroyHandle() {
  // The original procedure is put back before the thunk is freed; otherwise the window would go on
  // calling freed code.
  if (newWndProc) {
    if (windowHandle) SetWindowLongPtrW(windowHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(oldWndProc));
    FreeObjectInstance(newWndProc);
    newWndProc = nullptr;
    oldWndProc = nullptr;
  }
  windowHandle = nullptr;
  TForm::DestroyHandle();
}

void TProjectionForm::WndProc(TMessage& Message) {
  // The zero test matters because iconNotifyMessage stays 0 when no icon was set up, and WM_NULL
  // is message 0.
  if (iconNotifyMessage != 0 && Message.Msg == iconNotifyMessage) {
    if (Message.LParam == WM_RBUTTONUP) {
      SetForegroundWindow(windowHandle);
      POINT cursor{};
      GetCursorPos(&cursor);
      // Cursor positions are physical pixels, and the menu wants 96-dpi units. At 144 dpi a cursor
      // x of 300 becomes 200. A dpi of 0 is treated as 96 so there is no division by zero.
      UINT dpi = GetDpiForWindow(windowHandle);
      if (dpi == 0) dpi = 96;
      PopupMenu1->Popup(float(cursor.x) * 96 / float(dpi), float(cursor.y) * 96 / float(dpi));
    }
    // Every notification-area event is consumed here; only a right-button release opens the menu.
    return;
  }
  if (Message.Msg == WM_SHOWWINDOW) return;  // swallowed
  // All other messages go to the procedure saved in CreateHandle.
  Message.Result = CallWindowProcW(oldWndProc, windowHandle, Message.Msg, Message.WParam, Message.LParam);
}

std::string TProjectionForm::NetworkPanel(std::string& ssid, std::string& connection) {
  // The buffer sizes follow the GetWifiSsid (33 bytes) and GetConnectionNames (1024 bytes)
  // contracts. The return codes are ignored. The buffers are zero-filled, so a call that writes
  // nothing leaves an empty text.
  char ssidBytes[33] = {};
  GetWifiSsid(ssidBytes);
  ssid = Utf8ToAnsi(ssidBytes);
  char names[1024] = {};
  GetConnectionNames(names);
  connection = names;
  // A wired LAN connection takes priority over Wi-Fi. The SSID label is hidden and a same-LAN text
  // is returned instead of the SSID.
  if (!connection.empty()) {
    Label12->SetText("2. 请与本接收端连接");
    Label24->SetText("1. 请与本接收端连接同一局域网");
    NetworkNameLabel3->SetVisible(false);
    return "同一局域网";
  }
  NetworkNameLabel3->SetVisible(true);
  Label12->SetText("2. 连接至网络");
  Label24->SetText("1. 连接至网络：");
  // The SSID may be empty here. OnNetworkTimer then replaces it with its not-connected text, but
  // FormShow shows it as it is.
  return ssid;
}

void TProjectionForm::OnNetworkTimer(TObject*) {
  std::string ssid, connection;
  std::string name = NetworkPanel(ssid, connection);
  const int32_t state = GetMiracastState();
  // The iOS panel counts as usable when either Wi-Fi or a LAN connection is present.
  if (!ssid.empty() || !connection.empty()) {
    ServiceLabel1->SetVisible(true);
    KeyLabel1->SetVisible(true);
    KeyLabel2->SetVisible(true);
    // The icon is reloaded on every connected tick because GrayBitmap changes the bitmap in place.
    // This undoes any earlier greying.
    LoadPngResource(IosImg->Bitmap(), "IOS_ICON_" + DeviceIconSuffix(screenScale));
  } else {
    name = "网络未连接";
    ServiceLabel1->SetVisible(false);
    KeyLabel1->SetVisible(false);
    KeyLabel2->SetVisible(false);
    GrayBitmap(IosImg);
  }
  NetworkNameLabel1->SetText(name);
  NetworkNameLabel2->SetText(name);
  NetworkNameLabel3->SetText(name);
  // The Miracast state is read on every tick, so the direct-projection panels follow changes
  // within about 3 seconds.
  UpdateMiracastPanel(state);
}

void TProjectionForm::FormShow(TObject*) {
  // The check runs before the labels are filled. ShowNetCheck returns at once after the first
  // show, so the dialog appears at most once per form.
  ShowNetCheck();
  std::string ssid, connection;
  const std::string name = NetworkPanel(ssid, connection);
  NetworkNameLabel1->SetText(name);
  NetworkNameLabel2->SetText(name);
  NetworkNameLabel3->SetText(name);
  for (TLabel* l : {ServiceLabel1, ServiceLabel2, ServiceLabel3}) l->SetText(serviceName);
  KeyLabel1->SetText(projectionCode);
  KeyLabel2->SetText(projectionCode);
  // Both key labels are first set to the plain code, and KeyLabel1 then gets the spaced form.
  KeyLabel1->SetText(SpacedCode(projectionCode));
}

void TProjectionForm::UpdateMiracastPanel(int32_t state) {
  TControl* direct[] = {ServiceLabel2, ServiceLabel3, Label29, Label30, Label32, Label34, Image4, Image5};
  // Only state 0 counts as usable; any other value greys the icons and shows both notices.
  if (state == 0) {
    // As in OnNetworkTimer, the icons are reloaded because an earlier GrayBitmap call overwrote
    // them.
    LoadPngResource(winImg->Bitmap(), "WIN_ICON_" + DeviceIconSuffix(screenScale));
    LoadPngResource(androidImg->Bitmap(), "AND_ICON_" + DeviceIconSuffix(screenScale));
    for (TControl* c : direct) c->SetVisible(true);
    Layout1->SetVisible(false);
    Layout2->SetVisible(false);
  } else {
    GrayBitmap(winImg);
    GrayBitmap(androidImg);
    for (TControl* c : direct) c->SetVisible(false);
    Layout1->SetVisible(true);
    Layout2->SetVisible(true);
  }
}

void TProjectionForm::SetProjectionCode(const std::string& code) {
  // KeyLayoutPaint draws from projectionCode, so the Repaint below is what makes the tiles show
  // the new code.
  projectionCode = code;
  KeyLabel1->SetText(code);
  KeyLabel2->SetText(code);
  KeyLabel1->SetText(SpacedCode(code));
  KeyLayout->Repaint();
}

// The name is only stored; the service labels get it on the next FormShow.
void TProjectionForm::SetServiceName(const std::string& name) { serviceName = name; }

void TProjectionForm::KeyLayoutPaint(TObject*, TCanvas* Canvas, const TRectF&) {
  Canvas->Font.Size = 80;
  const int n = int(projectionCode.size());
  // With no code, nothing is drawn.
  if (n == 0) return;
  // A 6-character code (form A) uses the six-key background. Any other length, for example a
  // 9-character form B code, uses the nine-key one.
  const TBitmap* background = n == 6 ? keyBackground6.get() : keyBackground9.get();
  // The tile width comes from the bitmap, and KeyX fits the tiles into the layout's width.
  const float w = float(background->Width());
  Canvas->FillColor = TAlphaColors::White;
  for (int i = 0; i < n; ++i) {
    const float x = KeyX(i, n, w, KeyLayout->Width());
    const TRectF tile{x, 0, x + w, kKeyHeight};
    Canvas->DrawBitmap(background, {0, 0, w, float(background->Height())}, tile, 1.0f);
    // Each character is centred on its own tile.
    Canvas->FillText(tile, std::string(1, projectionCode[size_t(i)]), false, 1.0f, TTextAlign::Center,
                     TTextAlign::Center);
  }
}

void TProjectionForm::ListAdapters() {
  // Every qualifying adapter is appended and counted. Nothing is cleared first, so each call adds
  // to what earlier calls found. Exceptions from ForEachQualifyingAdapter pass through.
  ForEachQualifyingAdapter([](const IP_ADAPTER_INFO& a) {
    adapterList.push_back({Utf8ToUtf16(a.AdapterName), Utf8ToUtf16(a.IpAddressList.IpAddress.String),
                           Utf8ToUtf16(a.Description), u""});
    ++adapterCount;
    return true;
  });
}

void TProjectionForm::ShowNetCheck() {
  if (netCheckShown) return;
  ListAdapters();
  // If ListAdapters raises, netCheckShown stays false and the check runs again at the next show.
  MergeConnectionNames();
  // With fewer than two adapters there is nothing to choose, so no dialog appears.
  if (adapterCount >= 2) {
    auto* dialog = new TNetCheckForm(this);
    dialog->ShowAdapters(adapterList);
    dialog->ShowModal();
    // The dialog is deleted only after ShowModal returns.
    delete dialog;
  }
  netCheckShown = true;
}

void TProjectionForm::ZMouseDown(TObject*, TMouseButton Button, TShiftState, float, float) {
  if (Button == TMouseButton::mbLeft) StartWindowDrag();
}

void TProjectionForm::Image8Click(TObject*) { SetWindowState(TWindowState::wsMinimized); }

void TProjectionForm::Image9Click(TObject*) {
  // Closing goes through ZenfaForm rather than closing this form directly.
  if (ZenfaForm) ZenfaForm->CloseProjection();
}

void TProjectionForm::MenuItemClick(TObject*) {}

void TProjectionForm::MenuItem1Click(TObject*) {
  Shell_NotifyIconW(NIM_DELETE, &trayIconData);
  if (ZenfaForm) ZenfaForm->CloseProjection();
}

void TProjectionForm::Image1Click(TObject*) {
  // The download address is converted to the ANSI code page to suit the CF_TEXT format used by
  // CopyToClipboard.
  const std::string text = Utf8ToAnsi(Label16->Text());
  CopyToClipboard(text.c_str(), text.size());
}

void TProjectionForm::Image1MouseEnter(TObject*) { SetIcon(Image1, copyIcons[1].get()); }
void TProjectionForm::Image1MouseLeave(TObject*) { SetIcon(Image1, copyIcons[0].get()); }
// The copy image has no mouse-up handler, so the pressed icon stays until the mouse leaves.
void TProjectionForm::Image1MouseDown(TObject*, TMouseButton, TShiftState, float, float) {
  SetIcon(Image1, copyIcons[2].get());
}

void TProjectionForm::HelpImage1MouseEnter(TObject* Sender) {
  SetIcon(static_cast<TImage*>(Sender), helpIcons[1].get());
}
void TProjectionForm::HelpImage1MouseLeave(TObject* Sender) {
  SetIcon(static_cast<TImage*>(Sender), helpIcons[0].get());
}
void TProjectionForm::HelpImage1MouseDown(TObject* Sender, TMouseButton, TShiftState, float, float) {
  SetIcon(static_cast<TImage*>(Sender), helpIcons[2].get());
}
void TProjectionForm::HelpImage1MouseUp(TObject* Sender, TMouseButton, TShiftState, float, float) {
  // On release the help icon goes back to the hover state, because the mouse is still over it.
  SetIcon(static_cast<TImage*>(Sender), helpIcons[1].get());
}

void TProjectionForm::AddIcon() {
  trayIconData.hWnd = windowHandle;
  trayIconData.uID = 1;
  // The delete with the same window and ID removes an icon added earlier, so repeated calls do not
  // leave two icons.
  Shell_NotifyIconW(NIM_DELETE, &trayIconData);
  // The record is rebuilt from zero so that no field from an earlier call remains.
  trayIconData = NOTIFYICONDATAW{};
  trayIconData.cbSize = sizeof trayIconData;
  trayIconData.hWnd = windowHandle;
  trayIconData.uID = 1;
  trayIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  trayIconData.uCallbackMessage = iconNotifyMessage;
  if (!smallIcon) smallIcon = LoadIconW(nullptr, u"LOGO_ICON");
  trayIconData.hIcon = smallIcon;
  const std::u16string tip = Utf8ToUtf16(kProductTitle);
  // At most 127 UTF-16 units are copied into the 128-unit tip. The last unit stays zero from the
  // reset above, which keeps the tip terminated.
  std::copy_n(tip.begin(), std::min<size_t>(tip.size(), 127), trayIconData.szTip);
  Shell_NotifyIconW(NIM_ADD, &trayIconData);
}

int32_t TProjectionForm::CopyToClipboard(const char* text, size_t length) {
  // Returns 0 only when the clipboard cannot be opened. If the allocation fails, the clipboard has
  // still been emptied and 1 is returned.
  if (!OpenClipboard(nullptr)) return 0;
  EmptyClipboard();
  // One extra byte holds the terminating zero that CF_TEXT needs.
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, length + 1)) {
    char* copy = static_cast<char*>(GlobalLock(memory));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    GlobalUnlock(memory);
    // The memory is not freed here: after SetClipboardData succeeds, the system owns it.
    SetClipboardData(CF_TEXT, memory);
  }
  CloseClipboard();
  return 1;
}
