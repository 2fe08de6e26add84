// The QR code of a link address, drawn as one SVG path (no canvas, no image data).
import qrcode from 'qrcode-generator';

export function qrMatrix(text: string): boolean[][] {
  // Low error correction keeps the modules large: a screen shows the code cleanly.
  const q = qrcode(0, 'L');
  q.addData(text, 'Byte');
  q.make();
  const n = q.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => q.isDark(r, c)));
}

export function qrPath(m: boolean[][], margin = 4): { size: number; d: string } {
  let d = '';
  m.forEach((row, r) => {
    let c = 0;
    while (c < row.length) {
      if (!row[c]) {
        c++;
        continue;
      }
      const start = c;
      while (c < row.length && row[c]) c++;
      d += `M${start + margin} ${r + margin}h${c - start}v1h-${c - start}z`;
    }
  });
  return { size: m.length + 2 * margin, d };
}

export function QrCode({ text, label }: { text: string; label: string }) {
  const { size, d } = qrPath(qrMatrix(text));
  return (
    <svg class="qr" viewBox={`0 0 ${size} ${size}`} role="img" aria-label={label} shape-rendering="crispEdges">
      <rect width={size} height={size} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}
