// TNetCheckForm ("网络检测"): the dialog in which the user picks the network adapter the
// projection code is based on. Shown modally, at most once per run, by the projection
// help window when two or more qualifying adapters exist. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fmx/controls.h"
#include "fmx/forms.h"
#include "zenfa/shell/NetStatus.h"

class TNetCheckForm : public TForm {
 public:
  explicit TNetCheckForm(TComponent* AOwner);
  ~TNetCheckForm() override;

  void ShowAdapters(const std::vector<AdapterEntry>& entries);
  void FormShow(TObject* Sender);

  void Image1Click(TObject* Sender);
  void Image2Click(TObject* Sender);
  void Image4Click(TObject* Sender);
  void Image6Click(TObject* Sender);
  void Image1MouseEnter(TObject* Sender);
  void Image1MouseLeave(TObject* Sender);
  void Image1MouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
  void Image9Click(TObject* Sender);
  void Image9MouseEnter(TObject* Sender);
  void Image9MouseLeave(TObject* Sender);

  TImage* BkImage;
  TImage* Image8;
  TLabel *Label13, *Label14;
  // Tiles 1 to 4: image, name, address and description labels.
  TImage *Image1, *Image2, *Image4, *Image6;
  TLabel *Label1, *Label2, *Label3, *Label6, *Label5, *Label4, *Label9, *Label8, *Label7, *Label12, *Label11,
      *Label10;
  TImage* Image9;
  TLabel* Label15;

 private:
  void TileClick(TImage* tile, TLabel* addressLabel);
  TImage* tiles_[4];
  TLabel* names_[4];
  TLabel* addresses_[4];
  TLabel* descriptions_[4];
  std::unique_ptr<TBitmap> netIcons[2];
  std::unique_ptr<TBitmap> checkIcons[2];
};

// The address of the tile last clicked (empty at start) and the tile counted as selected.
extern std::string chosenAddress;
extern TImage* selectedTile;
