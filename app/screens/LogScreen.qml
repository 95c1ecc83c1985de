import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnel.ViewModels

// The log tab: the in-app log as selectable monospaced text, narrowed by
// level and text, copied, exported and cleared.
ScreenPage {
    id: screen
    objectName: "logScreen"

    property LogViewModel vm: LogViewModel {}

    Connections {
        target: screen.vm
        function onMessage(text, milliseconds) { screen.showMessage(text, milliseconds) }
        function onScrollToEnd() { Qt.callLater(screen.scrollToEnd) }
    }

    function scrollToEnd() {
        logFlick.contentY = Math.max(0, logFlick.contentHeight - logFlick.height)
    }

    Column {
        id: header
        x: 16
        y: 12
        width: parent.width - 32
        spacing: 10

        Row {
            width: parent.width
            Text {
                id: logTitle
                text: "Log"
                font.pixelSize: 22
                font.weight: Font.DemiBold
                color: screen.pal.onSurface
                width: parent.width - tools.width
                anchors.verticalCenter: parent.verticalCenter
            }
            Row {
                id: tools
                spacing: 2
                Repeater {
                    model: [{ name: "copyButton", tip: "Copy all", glyph: "copy" },
                            { name: "exportButton", tip: "Export to file", glyph: "download" },
                            { name: "clearButton", tip: "Clear", glyph: "sweep" }]
                    ToolButton {
                        objectName: modelData.name
                        enabled: !screen.vm.logEmpty
                        ToolTip.visible: hovered
                        ToolTip.text: modelData.tip
                        contentItem: Glyph {
                            name: modelData.glyph
                            color: screen.pal.onSurface
                            opacity: parent.enabled ? 1 : 0.4
                        }
                        onClicked: {
                            if (modelData.name === "copyButton") screen.vm.copyAll()
                            else if (modelData.name === "exportButton") screen.vm.exportToFile()
                            else screen.vm.clear()
                        }
                    }
                }
                ToolButton {
                    objectName: "autoScrollButton"
                    ToolTip.visible: hovered
                    ToolTip.text: screen.vm.autoScroll ? "Auto-scroll on" : "Auto-scroll off"
                    contentItem: Glyph {
                        name: screen.vm.autoScroll ? "alignBottom" : "alignTop"
                        color: screen.vm.autoScroll ? screen.pal.primary : screen.pal.muted
                    }
                    onClicked: screen.vm.autoScroll = !screen.vm.autoScroll
                }
            }
        }

        TextField {
            id: filterField
            objectName: "filterField"
            width: parent.width
            placeholderText: "Filter log..."
            leftPadding: 36
            rightPadding: clearFilter.visible ? 36 : 12
            color: screen.pal.onSurface
            background: Rectangle { radius: 12; color: screen.pal.field; border.width: 1; border.color: screen.pal.outline }
            onTextChanged: screen.vm.filterText = text
            Glyph {
                name: "search"
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                color: screen.pal.muted
            }
            ToolButton {
                id: clearFilter
                objectName: "clearFilterButton"
                visible: filterField.text !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Glyph { name: "clear"; color: screen.pal.muted }
                onClicked: filterField.text = ""
            }
        }

        Row {
            width: parent.width
            spacing: 8
            Flickable {
                width: parent.width - verboseRow.width - 8
                height: 36
                contentWidth: chips.width
                clip: true
                Row {
                    id: chips
                    spacing: 6
                    Repeater {
                        model: [{ text: "All", level: -1 }, { text: "DBG", level: 0 }, { text: "INF", level: 1 },
                                { text: "WRN", level: 2 }, { text: "ERR", level: 3 }]
                        Button {
                            objectName: "levelChip" + modelData.text
                            height: 32
                            width: 44
                            padding: 2
                            font.pixelSize: 12
                            text: modelData.text
                            checkable: true
                            checked: screen.vm.minimumLevel === modelData.level
                            palette.button: checked ? screen.pal.primary : screen.pal.field
                            highlighted: checked
                            Material.accent: screen.pal.primary
                            Material.background: screen.pal.field
                            palette.buttonText: checked ? screen.pal.onPrimary : screen.pal.onSurface
                            Material.foreground: checked ? screen.pal.onPrimary : screen.pal.onSurface
                            onClicked: {
                                checked = Qt.binding(() => screen.vm.minimumLevel === modelData.level)
                                screen.vm.minimumLevel = modelData.level
                            }
                        }
                    }
                }
            }
            Row {
                id: verboseRow
                spacing: 4
                Glyph { name: "bug"; size: 16; color: screen.pal.muted; anchors.verticalCenter: parent.verticalCenter }
                Text { text: "Verbose"; font.pixelSize: 12; color: screen.pal.muted; anchors.verticalCenter: parent.verticalCenter }
                Switch {
                    objectName: "verboseSwitch"
                    checked: screen.vm.verboseLogging
                    onToggled: screen.vm.setVerboseLogging(checked)
                }
            }
        }
    }

    Rectangle {
        id: panel
        objectName: "logPanel"
        anchors.top: header.bottom
        anchors.topMargin: 10
        anchors.bottom: footer.top
        anchors.bottomMargin: 8
        x: 16
        width: parent.width - 32
        radius: 12
        color: Qt.rgba(screen.pal.primary.r, screen.pal.primary.g, screen.pal.primary.b, 0.04)
        border.width: 1
        border.color: screen.pal.outline

        Flickable {
            id: logFlick
            objectName: "logScroll"
            visible: screen.vm.hasShownEntries
            anchors.fill: parent
            anchors.margins: 10
            contentHeight: logText.height
            clip: true
            ScrollBar.vertical: ScrollBar {}
            TextEdit {
                id: logText
                objectName: "logText"
                width: logFlick.width
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                text: screen.vm.shownText
                font.family: "monospace"
                font.pixelSize: 12
                color: screen.pal.onSurface
                textFormat: TextEdit.PlainText
            }
        }
        Text {
            objectName: "emptyText"
            visible: !screen.vm.hasShownEntries
            anchors.centerIn: parent
            text: screen.vm.emptyText
            color: screen.pal.muted
        }
    }

    Row {
        id: footer
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        x: 16
        width: parent.width - 32
        spacing: 6
        Glyph { id: infoGlyph; name: "info"; size: 14; color: screen.pal.muted }
        Text {
            width: parent.width - infoGlyph.width - 6
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: screen.pal.muted
            text: "This log is stored only on your device and is never sent to KelvraVPN servers \u2014 your privacy is protected."
        }
    }
}
