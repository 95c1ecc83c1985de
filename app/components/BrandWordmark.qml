import QtQuick

// The product wordmark for the background in force: the dark-background
// image under a dark scheme, the light one otherwise.
Image {
    id: wordmark
    // Whether the scheme the wordmark stands on is dark; by default the
    // theme's.
    property bool onDark: Theme.dark
    property real wordmarkHeight: 72

    objectName: "brandWordmark"
    source: Qt.resolvedUrl(onDark ? "assets/logo/wordmark_dark.png" : "assets/logo/wordmark_light.png")
    height: wordmarkHeight
    fillMode: Image.PreserveAspectFit
    width: implicitHeight > 0 ? implicitWidth * wordmarkHeight / implicitHeight : 0
    smooth: true
}
