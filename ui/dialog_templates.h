// The dialog resources and the application icon, as data: the templates are what a resource
// compiler would make of the dialogs 129, 130 and 138, the icon is resource 128.
#pragma once

#include <cstdint>

#include "platform/window_service.h"

inline constexpr std::uint16_t IDD_COMM_DIALOG = 129;
inline constexpr std::uint16_t IDD_DOWNLOAD_DIALOG = 130;
inline constexpr std::uint16_t IDD_HIDDEN_APP_DIALOG = 138;
inline constexpr std::uint16_t IDR_MAINFRAME = 128;

inline constexpr std::uint16_t IDC_COMM_TEXT = 1015;
inline constexpr std::uint16_t IDC_DOWNLOAD_PROGRESS = 1006;
inline constexpr std::uint16_t IDC_DOWNLOAD_FILENAME = 1007;
inline constexpr std::uint16_t IDC_DOWNLOAD_SIZE = 1008;
inline constexpr std::uint16_t IDC_DOWNLOAD_SPEED = 1009;

// The template with the given resource id (129, 130 or 138), or null for any other id.
const platform::DialogTemplate* FindDialogTemplate(std::uint16_t id);

const platform::DialogTemplate& CommDialogTemplate();      // 129
const platform::DialogTemplate& DownloadDialogTemplate();  // 130
const platform::DialogTemplate& HiddenAppDialogTemplate(); // 138

// Icon 128: images of 256, 48, 32, 24 and 16 pixels square, each in 8-bit and 32-bit colour. The
// pixels are drawn once, on the first call; the icon then lives as long as the process.
platform::IconHandle LoadAppIcon();
