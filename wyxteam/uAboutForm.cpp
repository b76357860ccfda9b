/*
 * Builds the About box in code: a borderless, transparent, always-on-top 496×376 form whose inset
 * background holds the icon, title, hidden version label, rights notice and a link label. The
 * constructor records the form in AboutForm and the destructor clears it, and closing frees the
 * form, so AboutForm is null again once the box has closed. A 5000 ms timer closes the box. The
 * link label opens its address through the shell. Mouse moves over the background show the close
 * picture only while the pointer is over its place.
 */
#include "wyxteam/uAboutForm.h"

#include "fmx/sysutils.h"
#include "win32/windows.h"
#include "wyxteam/Utils.h"
#include "wyxteam/uMainDm.h"

TAboutForm* AboutForm = nullptr;

namespace {

// Makes a label parented to the given control, with bounds in the parent's coordinates; HitTest is
// off so pointer moves over the label reach the background and the close picture keeps following
// them.
TLabel* MakeLabel(TAboutForm* form, TFmxObject* parent, const std::string& text, float x, float y, float w, float h,
                  float size, TAlphaColor color, bool centred) {
  auto* l = new TLabel(form);
  l->SetParent(parent);
  l->SetBounds(x, y, w, h);
  l->SetText(text);
  l->TextSettings.Font.Size = size;
  l->TextSettings.FontColor = color;
  if (centred) l->TextSettings.HorzAlign = TTextAlign::Center;
  l->HitTest = false;
  return l;
}

}  // namespace

TAboutForm::TAboutForm(TComponent* AOwner) : TForm(AOwner) {
  AboutForm = this;
  SetBorderStyle(TFmxFormBorderStyle::None);
  SetTransparency(true);
  SetFormStyle(TFormStyle::StayOnTop);
  SetCaption("关于");
  SetBounds(Left(), Top(), 496, 376);

  BkgRect = new TRectangle(this);
  BkgRect->SetParent(this);
  BkgRect->Margins = {8, 8, 8, 8};
  BkgRect->SetAlign(TAlignLayout::Client);
  BkgRect->Fill.Color = 0xFFF8F8F8;
  BkgRect->Stroke.Color = 0xFFCCCCCC;
  BkgRect->OnMouseMove = [this](TObject* s, TShiftState sh, float x, float y) { BkgRectMouseMove(s, sh, x, y); };

  // Positions are the form's; the background starts 8 in.
  MainImage = new TImage(this);
  MainImage->SetParent(BkgRect);
  // These are form positions less the 8 of the margin: the icon at 204,80 on the form is 196,72 in
  // the background.
  MainImage->SetBounds(204 - 8, 80 - 8, 72, 72);
  MainImage->HitTest = false;
  try {
    LoadFromResource(MainImage->Bitmap(), "MAINICON");
  } catch (const Exception&) {
    // A build without the icon shows the box without it.
  }
  TitleLabel = MakeLabel(this, BkgRect, "Lumora 小组屏", 56 - 8, 168 - 8, 369, 29, 24, 0xFF333333, true);
  std::string version;
  char exe[4096] = {};
  // The version stays empty when the program's path cannot be read, because GetModuleFileNameA
  // then returns 0.
  if (GetModuleFileNameA(nullptr, exe, sizeof exe) > 0) GetFileVersion(exe, version);
  VerLabel = MakeLabel(this, BkgRect, "内部版本: " + version, 100 - 8, 212 - 8, 280, 17, 14, 0xFF666666, true);
  VerLabel->SetVisible(false);
  Label3 = MakeLabel(this, BkgRect, "版权所有 © Lumora", 68 - 8, 312 - 8, 341, 17, 14, 0xFF666666, true);
  Label1 = MakeLabel(this, BkgRect, kAboutLinkUrl, 100 - 8, 332 - 8, 280, 16, 14, 0xFF666666, true);
  // Only the link label takes the pointer back, so it can be clicked.
  Label1->HitTest = true;
  Label1->Cursor = TCursor::crHandPoint;
  Label1->OnClick = [this](TObject* s) { Label1Click(s); };
  Label4 = MakeLabel(this, BkgRect, "关于Lumora", 12 - 8, 12 - 8, 200, 20, 14, 0xFF333333, false);
  for (TLabel* l : {TitleLabel, Label3, Label1}) l->TextSettings.Font.Family = "Microsoft YaHei";

  CloseImage = new TImage(this);
  CloseImage->SetParent(BkgRect);
  CloseImage->SetBounds(436 - 8, 0, 44, 30);
  CloseImage->SetVisible(false);

  Timer1 = new TTimer(this);
  Timer1->SetInterval(5000);
  Timer1->OnTimer = [this](TObject* s) { Timer1Timer(s); };

  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
}

TAboutForm::~TAboutForm() {
  // Clears the pointer only if no newer box has taken it.
  if (AboutForm == this) AboutForm = nullptr;
}

void TAboutForm::FormShow(TObject*) { SetAppWindow(this); }

// caFree frees the form on closing, which runs the destructor and so clears AboutForm.
void TAboutForm::FormClose(TObject*, TCloseAction& Action) { Action = TCloseAction::caFree; }

void TAboutForm::Timer1Timer(TObject*) {
  // The timer is turned off first so a later tick cannot close the box again.
  Timer1->SetEnabled(false);
  Close();
}

void TAboutForm::Label1Click(TObject*) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Kept in a local so that lpFile points at live text for the whole call.
  std::u16string url = Utf8ToUtf16(kAboutLinkUrl);
  info.lpVerb = u"open";
  info.lpFile = url.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) Log("打开链接失败：%s\\n", kAboutLinkUrl);
}

void TAboutForm::BkgRectMouseMove(TObject*, TShiftState, float X, float Y) {
  // The close picture shows while the pointer is over its place.
  float cx = CloseImage->X(), cy = CloseImage->Y();
  // X and Y are in the background's coordinates, the same ones the picture's position uses, since
  // the picture is the background's child.
  CloseImage->SetVisible(X >= cx && X < cx + CloseImage->Width() && Y >= cy && Y < cy + CloseImage->Height());
}
