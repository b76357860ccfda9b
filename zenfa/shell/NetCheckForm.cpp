/*
 * Builds the adapter-choice dialog in code: a background, a title, four hidden tiles laid out two
 * by two, and an OK button. ShowAdapters fills and reveals up to four tiles; a click stores the
 * tile's address label text in chosenAddress, and OK passes that to TZenfaForm::ApplyAdapterChoice
 * and closes with mrOk. Hover and press swap default and hot icons loaded at the screen scale.
 */
#include "zenfa/shell/NetCheckForm.h"

#include "zenfa/shell/FormParts.h"
#include "zenfa/shell/PngResource.h"
#include "zenfa/shell/ProductTexts.h"
#include "zenfa/shell/ZenfaForm.h"

// File-scope rather than members: chosenAddress outlives the dialog, while selectedTile is reset
// when the dialog is destroyed.
std::string chosenAddress;
TImage* selectedTile = nullptr;

namespace {

constexpr TAlphaColor kGrey = 0xFFA0A8B8;

}  // namespace

TNetCheckForm::TNetCheckForm(TComponent* AOwner) : TForm(AOwner) {
  Name = "NetCheckForm";
  SetCaption("网络检测");
  SetBorderStyle(TFmxFormBorderStyle::None);
  SetTransparency(true);
  SetFormStyle(TFormStyle::StayOnTop);
  SetClientSize(520, 392);

  BkImage = MakeImage(this, this, 0, 0, 520, 390);
  LoadPngResource(BkImage->Bitmap(), "NETCHECK_BKG");
  Image8 = MakeImage(BkImage, this, 31, 29, 20, 20);
  LoadPngResource(Image8->Bitmap(), "LOGO_ICON");
  Label13 = MakeLabel(BkImage, this, 56, 29, 300, 28, 20, TAlphaColors::White, kProductTitle);
  Label14 = MakeLabel(BkImage, this, 220, 83, 120, 28, 20, TAlphaColors::White, "选择网络");

  // Slots in order: top left, top right, bottom left, bottom right; slot k shows entry k passed to
  // ShowAdapters.
  const float xs[4] = {51, 267, 51, 267}, ys[4] = {132, 132, 213, 213};
  // The designer-named fields are filled through these pointers, so they and the private arrays
  // point at the same controls.
  TImage** images[4] = {&Image1, &Image2, &Image4, &Image6};
  TLabel** labels[4][3] = {{&Label1, &Label2, &Label3},
                           {&Label6, &Label5, &Label4},
                           {&Label9, &Label8, &Label7},
                           {&Label12, &Label11, &Label10}};
  for (int k = 0; k < 4; ++k) {
    TImage* tile = MakeImage(BkImage, this, xs[k], ys[k], 200, 61);
    // Hidden until ShowAdapters gives the slot an adapter, so slots past the adapter count stay
    // invisible.
    tile->SetVisible(false);
    tile->Cursor = TCursor::crHandPoint;
    TImage* picture = MakeImage(tile, this, 10, 16, 32, 32);
    LoadPngResource(picture->Bitmap(), "ADAPTER_ICON");
    picture->HitTest = false;
    TLabel* name = MakeLabel(tile, this, 47, 4, 150, 20, 14, TAlphaColors::White, "");
    name->TextSettings.Font.Style = fsBold;
    TLabel* address = MakeLabel(tile, this, 45, 25, 150, 16, 11, kGrey, "");
    TLabel* description = MakeLabel(tile, this, 46, 42, 150, 16, 11, kGrey, "");
    *images[k] = tile;
    *labels[k][0] = name;
    *labels[k][1] = address;
    *labels[k][2] = description;
    tiles_[k] = tile;
    names_[k] = name;
    addresses_[k] = address;
    descriptions_[k] = description;
    // All four tiles share the Image1 handlers, which act on the sender, not on Image1.
    tile->OnMouseEnter = [this](TObject* s) { Image1MouseEnter(s); };
    tile->OnMouseLeave = [this](TObject* s) { Image1MouseLeave(s); };
    tile->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, float x, float y) {
      Image1MouseDown(s, b, sh, x, y);
    };
  }
  // Each click handler passes its own tile and that tile's middle label, the address.
  Image1->OnClick = [this](TObject* s) { Image1Click(s); };
  Image2->OnClick = [this](TObject* s) { Image2Click(s); };
  Image4->OnClick = [this](TObject* s) { Image4Click(s); };
  Image6->OnClick = [this](TObject* s) { Image6Click(s); };

  Image9 = MakeImage(BkImage, this, 200, 307, 120, 38);
  Image9->Cursor = TCursor::crHandPoint;
  Label15 = MakeLabel(Image9, this, 0, 0, 120, 38, 20, TAlphaColors::White, "确定");
  Label15->TextSettings.HorzAlign = TTextAlign::Center;
  Image9->OnClick = [this](TObject* s) { Image9Click(s); };
  Image9->OnMouseEnter = [this](TObject* s) { Image9MouseEnter(s); };
  Image9->OnMouseLeave = [this](TObject* s) { Image9MouseLeave(s); };

  OnShow = [this](TObject* s) { FormShow(s); };

  if (IFMXScreenService* service = GetScreenService()) {
    screenScale = service->GetScreenScale();
    TPointF size = service->GetScreenSize();
    // Centres the 520 by 390 window; e.g. on a 1920 by 1080 screen the left edge is 700 and the
    // top 345.
    SetBounds(int32_t((size.X - 520) * 0.5f), int32_t((size.Y - 390) * 0.5f), 520, 390);
  } else {
    screenScale = 1.0f;
  }
  const std::string suffix = StateIconSuffix(screenScale);
  netIcons[0] = LoadBitmap("NET_ICON_DEF" + suffix);
  netIcons[1] = LoadBitmap("NET_ICON_HOT" + suffix);
  checkIcons[0] = LoadBitmap("CHECK_ICON_DEF" + suffix);
  checkIcons[1] = LoadBitmap("CHECK_ICON_HOT" + suffix);
  // Every tile starts with the default icon except the first, which shows the hot icon and counts
  // as selected, though chosenAddress stays empty until a click.
  for (TImage* tile : tiles_) tile->Bitmap()->Assign(netIcons[0].get());
  Image9->Bitmap()->Assign(checkIcons[0].get());
  Image1->Bitmap()->Assign(netIcons[1].get());
  selectedTile = Image1;
}

TNetCheckForm::~TNetCheckForm() {
  // The selected tile's image goes with the dialog; only the chosen address outlives it.
  selectedTile = nullptr;
}

void TNetCheckForm::ShowAdapters(const std::vector<AdapterEntry>& entries) {
  // Entries past the fourth are not shown; with fewer entries the remaining tiles keep their
  // hidden state.
  for (size_t k = 0; k < entries.size() && k < 4; ++k) {
    names_[k]->SetText(Utf16ToUtf8(entries[k].connectionName));
    addresses_[k]->SetText(Utf16ToUtf8(entries[k].address));
    descriptions_[k]->SetText(Utf16ToUtf8(entries[k].description));
    tiles_[k]->SetVisible(true);
  }
}

void TNetCheckForm::FormShow(TObject*) {
  TSizeF screen = Screen->Size();
  SetBounds(int32_t((screen.Width - float(Width())) * 0.5f), int32_t((screen.Height - float(Height())) * 0.5f),
            Width(), Height());
}

void TNetCheckForm::TileClick(TImage* tile, TLabel* addressLabel) {
  chosenAddress = addressLabel->Text();
  // The clicked tile itself is left as is: the press before the click has already given it the hot
  // icon.
  for (TImage* other : tiles_)
    if (other != tile) other->Bitmap()->Assign(netIcons[0].get());
  selectedTile = tile;
}

void TNetCheckForm::Image1Click(TObject*) { TileClick(Image1, Label2); }
void TNetCheckForm::Image2Click(TObject*) { TileClick(Image2, Label5); }
void TNetCheckForm::Image4Click(TObject*) { TileClick(Image4, Label8); }
void TNetCheckForm::Image6Click(TObject*) { TileClick(Image6, Label11); }

void TNetCheckForm::Image1MouseEnter(TObject* Sender) {
  static_cast<TImage*>(Sender)->Bitmap()->Assign(netIcons[1].get());
}
void TNetCheckForm::Image1MouseLeave(TObject* Sender) {
  // The selected tile keeps its hot icon when the pointer leaves; the others go back to the
  // default icon.
  if (Sender != selectedTile) static_cast<TImage*>(Sender)->Bitmap()->Assign(netIcons[0].get());
}
void TNetCheckForm::Image1MouseDown(TObject* Sender, TMouseButton, TShiftState, float, float) {
  static_cast<TImage*>(Sender)->Bitmap()->Assign(netIcons[1].get());
}

void TNetCheckForm::Image9Click(TObject*) {
  // Passes the last clicked address, empty if no tile has been clicked, before closing with mrOk.
  TZenfaForm::ApplyAdapterChoice(chosenAddress);
  SetModalResult(mrOk);
  Close();
}

void TNetCheckForm::Image9MouseEnter(TObject*) { Image9->Bitmap()->Assign(checkIcons[1].get()); }
void TNetCheckForm::Image9MouseLeave(TObject*) { Image9->Bitmap()->Assign(checkIcons[0].get()); }
