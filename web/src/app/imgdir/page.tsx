import { ImgdirPage } from "@/components/imgdir-page";

export default function Page() {
  return <ImgdirPage />;
}
