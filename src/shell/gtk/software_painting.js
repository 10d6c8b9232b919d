// Where the page is rasterised in software, it drops its endless decorative motion, which would
// be redrawn frame by frame on the CPU.
document.documentElement.dataset.painting = 'software';
