// Real PNG and JPEG files for the image suites and the editor's benchmarks.

/**
 * Real image files made by the browser's own encoders: a `width` × `height` picture, noise when
 * `noise` (so that PNG cannot compress it), else a soft gradient with a label.
 */
export async function makeImages(page, specs) {
  const encoded = await page.evaluate(async (list) => {
    const out = [];
    for (const { width, height, type, noise, seed, label } of list) {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext('2d');
      if (noise) {
        const data = g.createImageData(width, height);
        let x = seed * 2654435761;
        for (let i = 0; i < data.data.length; i += 4) {
          x ^= x << 13;
          x ^= x >>> 17;
          x ^= x << 5;
          data.data[i] = x & 255;
          data.data[i + 1] = (x >>> 8) & 255;
          data.data[i + 2] = (x >>> 16) & 255;
          data.data[i + 3] = 255;
        }
        g.putImageData(data, 0, 0);
      } else {
        const gradient = g.createLinearGradient(0, 0, width, height);
        gradient.addColorStop(0, `hsl(${seed * 47}, 55%, 72%)`);
        gradient.addColorStop(1, `hsl(${seed * 47 + 120}, 45%, 42%)`);
        g.fillStyle = gradient;
        g.fillRect(0, 0, width, height);
        g.fillStyle = 'rgba(255,255,255,0.85)';
        g.beginPath();
        g.arc(width * 0.3, height * 0.4, Math.min(width, height) * 0.18, 0, Math.PI * 2);
        g.fill();
        g.fillStyle = '#1d2a24';
        g.font = `${Math.round(height / 8)}px sans-serif`;
        g.fillText(label ?? '', width * 0.08, height * 0.88);
      }
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, 0.92));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      out.push(btoa(binary));
    }
    return out;
  }, specs);
  return encoded.map((base64, index) => ({
    name: `image-${index}.${specs[index].type === 'image/png' ? 'png' : 'jpg'}`,
    mimeType: specs[index].type,
    buffer: Buffer.from(base64, 'base64'),
  }));
}

export async function importFiles(page, files) {
  await page.locator('input.image-file-input').setInputFiles(files);
}

