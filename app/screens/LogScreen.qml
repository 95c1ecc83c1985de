import QtQuick
import Varnel.Components
import QtQuick.Controls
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
        function onScrollToEnd() { screen.followEnd() }
        function onAutoScrollChanged() { if (!screen.vm.autoScroll) screen.atEndWanted = false }
    }

    // The view stays at its last line from a jump to the end until the user
    // scrolls or turns auto-scroll off: the text is laid out (and wrapped
    // to the panel's width) only after the screen is built, so a jump made
    // at once would land short of the end.
    property bool atEndWanted: false
    function followEnd() {
        atEndWanted = true
        Qt.callLater(scrollToEnd)
    }
    function scrollToEnd() {
        if (!atEndWanted) return
        logFlick.contentY = Math.max(0, logFlick.contentHeight - logFlick.height)
    }
    // A reopened tab shows the end of the log when auto-scroll is on.
    Component.onCompleted: if (vm.autoScroll && vm.hasShownEntries) followEnd()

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
                    model: [{ name: "copyButton", tip: "Copy all", glyph: "content_copy" },
                            { name: "exportButton", tip: "Export to file", glyph: "download" },
                            { name: "clearButton", tip: "Clear", glyph: "cleaning_services" }]
                    ToolButton {
                        objectName: modelData.name
                        enabled: !screen.vm.logEmpty
                        ToolTip.visible: hovered
                        ToolTip.text: modelData.tip
                        contentItem: AppIcon {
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
                    contentItem: AppIcon {
                        name: screen.vm.autoScroll ? "vertical_align_bottom" : "vertical_align_top"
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
            placeholderTextColor: screen.pal.muted
            topPadding: 10
            bottomPadding: 10
            leftPadding: 36
            rightPadding: clearFilter.visible ? 36 : 12
            color: screen.pal.onSurface
            background: Rectangle { radius: 12; color: screen.pal.surfaceContainerHighest; border.width: 1; border.color: screen.pal.outlineVariant }
            onTextChanged: screen.vm.filterText = text
            AppIcon {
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
                contentItem: AppIcon { name: "clear"; color: screen.pal.muted }
                onClicked: filterField.text = ""
            }
        }

        Row {
            width: parent.width
            spacing: 8
            Flickable {
                anchors.verticalCenter: parent.verticalCenter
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
                        ChoiceButton {
                            objectName: "levelChip" + modelData.text
                            anchors.verticalCenter: parent.verticalCenter
                            pal: screen.pal
                            implicitHeight: 32
                            radius: 8
                            sidePadding: 8
                            font.pixelSize: 12
                            text: modelData.text
                            selected: screen.vm.minimumLevel === modelData.level
                            onClicked: screen.vm.minimumLevel = modelData.level
                        }
                    }
                }
            }
            Row {
                id: verboseRow
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                AppIcon { name: "bug_report"; size: 16; color: screen.pal.muted; anchors.verticalCenter: parent.verticalCenter }
                Text { text: "Verbose"; font.pixelSize: 12; color: screen.pal.muted; anchors.verticalCenter: parent.verticalCenter }
                AppSwitch {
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
        border.color: screen.pal.outlineVariant

        Flickable {
            id: logFlick
            objectName: "logScroll"
            visible: screen.vm.hasShownEntries
            anchors.fill: parent
            anchors.margins: 10
            contentHeight: logText.height
            clip: true
            onContentHeightChanged: screen.scrollToEnd()
            onHeightChanged: screen.scrollToEnd()
            onMovementStarted: screen.atEndWanted = false
            ScrollBar.vertical: ScrollBar {}
            TextEdit {
                id: logText
                objectName: "logText"
                width: logFlick.width
                readOnly: true
                selectByMouse: true
                // Lines wrap between words, a word longer than the line
                // anywhere.
                wrapMode: TextEdit.Wrap
                text: screen.vm.shownText
                onTextChanged: screen.vm.applyLineHeight(textDocument)
                Component.onCompleted: screen.vm.applyLineHeight(textDocument)
                font.family: Theme.monoFamily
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
        AppIcon { id: infoGlyph; name: "info"; size: 14; color: screen.pal.muted }
        Text {
            width: parent.width - infoGlyph.width - 6
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: screen.pal.muted
            text: "This log is stored only on your device and is never sent to KelvraVPN servers \u2014 your privacy is protected."
        }
    }
}
