#pragma once

// The application id names the installed desktop entry, the themed icon and the AppStream
// component alike; the window hands it to QGuiApplication::setDesktopFileName() so that
// desktops match the running window to its menu entry and icon.
inline constexpr char DrelmonAppId[] = "org.drelmon.Drelmon";
