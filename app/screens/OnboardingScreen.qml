import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnel.Core
import Varnel.Components

// Four pages that present the service. "Skip" (pages 1 to 3) and
// "Get Started" (page 4) complete onboarding; swiping never does.
GradientScaffold {
    id: screen
    objectName: "onboardingScreen"
    property var page: ({})
    // The completion action; the root's by default.
    property var onComplete: function() { App.completeOnboarding() }
    property int currentIndex: 0

    readonly property var pages: [
        { icon: "shield", title: "Simply VPN Which Always Works",
          description: "Your real IP address disappears. Military-grade encryption keeps your sensitive data strictly private and secure.",
          accent: "#5BC2E7" },
        { icon: "language", title: "Works Everywhere",
          description: "Call via WhatsApp or Viber from UAE & India. Access content as if you're sitting in the middle of Europe.",
          accent: "#4A90D9" },
        { icon: "bolt", title: "Unlimited Speed",
          description: "The only limit is your connection speed, not ours. No throttling, no restrictions \u2014 unlike competitors.",
          accent: "#E8913A" },
        { icon: "visibility_off", title: "Zero Logs Privacy",
          description: "Strict zero-log policy keeps your identity under wraps. We don't know you and we don't need to.",
          accent: "#9B59B6" }
    ]
    readonly property color accent: pages[currentIndex].accent
    readonly property bool lastPage: currentIndex >= pages.length - 1

    gradientStart: Theme.withAlpha(accent, 0.25)
    gradientEnd: "#0B1A2A"

    function next() {
        if (currentIndex > 2) {
            screen.onComplete()
            return
        }
        pageView.incrementCurrentIndex()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            AppButton {
                objectName: "onboardingSkip"
                anchors.right: parent.right
                visible: !screen.lastPage
                kind: "text"
                text: "Skip"
                accent: Theme.brand.onSurface
                onClicked: screen.onComplete()
            }
        }

        SwipeView {
            id: pageView
            objectName: "onboardingPages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            // The move to the next page takes 400 ms.
            Component.onCompleted: contentItem.highlightMoveDuration = 400
            onCurrentIndexChanged: screen.currentIndex = currentIndex
            // The pages take the view's new width, but the view would keep
            // its old offset: a resized window would show the current page
            // cut, or a part of another one.
            onWidthChanged: Qt.callLater(keepCurrentPage)
            function keepCurrentPage() {
                contentItem.positionViewAtIndex(currentIndex, ListView.Beginning)
            }

            Repeater {
                model: screen.pages
                Item {
                    required property var modelData
                    required property int index

                    ColumnLayout {
                        anchors.centerIn: parent
                        width: Math.min(parent.width, 520)
                        spacing: 20

                        Rectangle {
                            Layout.alignment: Qt.AlignHCenter
                            width: 128
                            height: 128
                            radius: 64
                            color: Theme.withAlpha(modelData.accent, 0.15)
                            AppIcon {
                                anchors.centerIn: parent
                                name: modelData.icon
                                size: 64
                                color: modelData.accent
                            }
                        }
                        Label {
                            objectName: "onboardingTitle" + index
                            Layout.fillWidth: true
                            text: modelData.title
                            font.pixelSize: 24
                            font.bold: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            color: Theme.brand.onSurface
                        }
                        Label {
                            objectName: "onboardingDescription" + index
                            Layout.fillWidth: true
                            text: modelData.description
                            font.pixelSize: 15
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            color: Theme.withAlpha(Theme.brand.onSurface, 0.7)
                        }
                    }
                }
            }
        }

        Row {
            objectName: "onboardingDots"
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Repeater {
                model: screen.pages.length
                Rectangle {
                    required property int index
                    objectName: "onboardingDot" + index
                    readonly property bool current: index === screen.currentIndex
                    width: current ? 12 : 8
                    height: 8
                    radius: 4
                    color: current ? screen.pages[index].accent : Theme.withAlpha(Theme.brand.onSurface, 0.24)
                    Behavior on width { NumberAnimation { duration: 200 } }
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
            }
        }

        AppButton {
            id: nextButton
            objectName: "onboardingNext"
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            text: screen.lastPage ? "Get Started" : "Continue"
            font.pixelSize: 16
            font.bold: true
            accent: screen.accent
            onAccent: Theme.inkOn(screen.accent)
            onClicked: screen.next()
        }
    }
}
