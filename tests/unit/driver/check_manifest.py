#!/usr/bin/env python3
"""Checks the application manifest embedded in a PE image (resource type 24,
id 1, read out of the image by windres): well-formed XML that runs the
program as its caller (never elevated), names the supported systems, asks
for common controls 6, and leaves DPI scaling to the system with GDI
scaling. Exit 1 listing every fault.
Usage: check_manifest.py WINDRES IMAGE
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ASM1 = '{urn:schemas-microsoft-com:asm.v1}'
ASM3 = '{urn:schemas-microsoft-com:asm.v3}'
COMPAT = '{urn:schemas-microsoft-com:compatibility.v1}'
WS2005 = '{http://schemas.microsoft.com/SMI/2005/WindowsSettings}'
WS2017 = '{http://schemas.microsoft.com/SMI/2017/WindowsSettings}'
SYSTEMS = {
    '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}': 'Windows 7',
    '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}': 'Windows 8',
    '{1f676c76-80e1-4239-95bb-83d0f6d0da78}': 'Windows 8.1',
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}': 'Windows 10 and 11',
}


def manifest_text(windres, image):
    rc = subprocess.run([windres, '-J', 'coff', '-O', 'rc', '-i', image],
                        capture_output=True, check=True).stdout.decode('latin-1')
    blocks = re.findall(r'^(\S+) 24 /\* RT_MANIFEST \*/\n(?:LANGUAGE.*\n)?BEGIN\n(.*?)^END', rc, re.M | re.S)
    if not blocks:
        return None, 'no manifest resource'
    ids = [b[0] for b in blocks]
    if ids != ['1']:
        return None, 'manifest resources %s, not one with id 1' % ids
    text = ''
    for literal in re.findall(r'"((?:[^"]|"")*)"', blocks[0][1]):
        text += literal.replace('""', '"').replace('\\n', '\n').replace('\\r', '\r').replace('\\t', '\t')
    return text, None


def check(root):
    faults = []
    levels = root.findall(f'.//{ASM3}trustInfo/{ASM3}security/{ASM3}requestedPrivileges/{ASM3}requestedExecutionLevel')
    if len(levels) != 1 or levels[0].get('level') != 'asInvoker' or levels[0].get('uiAccess') not in (None, 'false'):
        faults.append('requestedExecutionLevel is not asInvoker (without uiAccess)')
    found = {e.get('Id') for e in root.findall(f'.//{COMPAT}compatibility/{COMPAT}application/{COMPAT}supportedOS')}
    for guid, name in SYSTEMS.items():
        if guid not in found:
            faults.append('supportedOS lacks ' + name)
    controls = [a for a in root.findall(f'.//{ASM1}dependency/{ASM1}dependentAssembly/{ASM1}assemblyIdentity')
                if a.get('name') == 'Microsoft.Windows.Common-Controls']
    if len(controls) != 1 or controls[0].get('version') != '6.0.0.0' or \
            controls[0].get('publicKeyToken') != '6595b64144ccf1df' or \
            controls[0].get('processorArchitecture') not in ('x86', '*'):
        faults.append('no dependency on common controls 6.0.0.0 for x86')
    settings = root.find(f'.//{ASM3}application/{ASM3}windowsSettings')
    aware = settings.find(f'{WS2005}dpiAware') if settings is not None else None
    gdi = settings.find(f'{WS2017}gdiScaling') if settings is not None else None
    if aware is None or aware.text.strip().lower() != 'false':
        faults.append('dpiAware is not false: the wizard is laid out for 96 DPI')
    if gdi is None or gdi.text.strip().lower() != 'true':
        faults.append('gdiScaling is not true')
    if settings is not None and any(e.tag.endswith('}dpiAwareness') for e in settings):
        faults.append('dpiAwareness given: it overrides dpiAware on newer systems')
    return faults


# Changes of the product's manifest that the check must refuse.
SPOILED = [
    ('elevated', 'level="asInvoker"', 'level="requireAdministrator"'),
    ('highest available', 'level="asInvoker"', 'level="highestAvailable"'),
    ('ui access', 'uiAccess="false"', 'uiAccess="true"'),
    ('no Windows 10', '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}', '{00000000-0000-0000-0000-000000000000}'),
    ('common controls 5', 'version="6.0.0.0"', 'version="5.82.0.0"'),
    ('DPI-aware', '>false</dpiAware>', '>true</dpiAware>'),
    ('no GDI scaling', '>true</gdiScaling>', '>false</gdiScaling>'),
    ('per-monitor awareness added', '</windowsSettings>',
     '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>'
     '</windowsSettings>'),
]


def self_test(text):
    """Each spoiled variant of the product's manifest must give a fault."""
    passed = True
    for name, old, new in SPOILED:
        if old not in text:
            print('FAIL: self-test %s: the manifest has no %s' % (name, old))
            passed = False
            continue
        if not check(ET.fromstring(text.replace(old, new, 1).encode('utf-8'))):
            print('FAIL: self-test %s: the check accepted it' % name)
            passed = False
    return passed


def main():
    text, fault = manifest_text(sys.argv[1], sys.argv[2])
    if fault:
        print('FAIL: ' + fault)
        return 1
    try:
        root = ET.fromstring(text.encode('utf-8'))
    except ET.ParseError as e:
        print('FAIL: manifest is not well-formed XML: %s' % e)
        return 1
    if root.tag != ASM1 + 'assembly' or root.get('manifestVersion') != '1.0':
        print('FAIL: the root is not an asm.v1 assembly of manifestVersion 1.0')
        return 1
    faults = check(root)
    for f in faults:
        print('FAIL: manifest: ' + f)
    if not self_test(text):
        faults.append('self-test')
    if not faults:
        print('PASS: the manifest runs as the caller, on Windows 7 to 11, with common controls 6, '
              'not DPI-aware with GDI scaling')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
