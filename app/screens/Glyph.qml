import QtQuick

// A small icon drawn from a symbol of the system font; `name` says what it
// means, so a change of the shapes touches only this file.
Text {
    property string name
    property real size: 20

    readonly property var symbols: ({
        "shield": "\u26E8", "shieldOutline": "\u26C9", "sync": "\u21BB", "error": "\u26A0",
        "power": "\u26A1", "stop": "\u25A0", "timer": "\u25F7", "up": "\u2191", "down": "\u2193",
        "server": "\u2630", "hub": "\u2B21", "globe": "\u25CE", "router": "\u21C4", "info": "\u2139",
        "settings": "\u2699", "keyOff": "\u2716", "check": "\u2713", "close": "\u2715",
        "scanner": "\u25A6", "keyboard": "\u2328", "cart": "\u2756", "browser": "\u2750",
        "open": "\u2197", "person": "\u263A", "calendar": "\u2637", "admin": "\u2692",
        "refresh": "\u21BB", "logout": "\u21E5", "mail": "\u2709", "help": "?", "devices": "\u2750",
        "chevron": "\u203A", "copy": "\u2750", "download": "\u2913", "sweep": "\u2672",
        "alignBottom": "\u2913", "alignTop": "\u2912", "search": "\u2315", "clear": "\u2715",
        "bug": "\u2731", "history": "\u21BA", "apps": "\u2637", "data": "{}", "network": "\u2301",
        "building": "\u2302", "hourglass": "\u25F4", "heart": "\u2665", "back": "\u2190",
        "light": "\u2600", "darkMode": "\u263E", "auto": "\u25D0", "route": "\u21C5"
    })

    text: symbols[name] !== undefined ? symbols[name] : ""
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
