import QtQuick

// One icon of the shared set, drawn from symbols that the DejaVu fonts
// (installed with Qt) carry.
Text {
    id: icon
    property string name: ""
    property real size: 24

    readonly property var glyphs: ({
        "power": "\u233D", "document": "\u2637", "person": "\u263A", "gear": "\u2699",
        "info": "\u2139", "shield": "\u2616", "globe": "\u2641", "bolt": "\u26A1",
        "eyeOff": "\u25CE", "wifiOff": "\u2300", "error": "\u2716", "warning": "\u26A0",
        "mail": "\u2709", "refresh": "\u21BB", "back": "\u2190", "chevronUp": "\u25B4",
        "chevronDown": "\u25BE", "keyOff": "\u2298", "sun": "\u2600", "moon": "\u263E",
        "autoBrightness": "\u25D0", "settings": "\u2699", "dns": "\u2630", "check": "\u2714",
        "close": "\u2715", "copy": "\u2398", "link": "\u26D3", "qr": "\u25A6", "history": "\u231A"
    })

    text: glyphs[name] !== undefined ? glyphs[name] : "\u25A1"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
}
