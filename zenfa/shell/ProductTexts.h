// Texts of the projection windows that are ours to choose.
#pragma once

inline constexpr char kProductTitle[] = "Lumora 投屏";
inline constexpr char kDownloadAddress[] = "https://lumora.example/app";
